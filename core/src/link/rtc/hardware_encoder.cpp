#include "core/src/link/rtc/hardware_encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace velorn::core::link::rtc {
namespace {

struct FailedNode {
    std::string node;
    std::chrono::steady_clock::time_point at;
};

std::mutex& failures_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<FailedNode>& failures() {
    static std::vector<FailedNode> list;
    return list;
}

void prune_failures(std::chrono::steady_clock::time_point now) {
    std::erase_if(failures(), [now](const FailedNode& f) { return now - f.at >= k_hardware_retry_after; });
}

}  // namespace

std::string find_render_node() {
    std::error_code ec;
    std::vector<std::string> nodes;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("renderD")) nodes.push_back(entry.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        return node;
    }
    return {};
}

void hardware_encoder_failed(std::string_view node, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(failures_mutex());
    prune_failures(now);
    for (const auto& f : failures()) {
        if (f.node == node) return;
    }
    failures().push_back({std::string(node), now});
}

bool hardware_encoder_blocked(std::string_view node, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(failures_mutex());
    prune_failures(now);
    return std::any_of(failures().begin(), failures().end(), [&](const FailedNode& f) { return f.node == node; });
}

}  // namespace velorn::core::link::rtc
