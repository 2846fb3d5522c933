#include "shell/include/call_trace.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velorn::shell::detail {
namespace {

int open_trace() {
    const char* path = std::getenv("VELORN_CALL_TRACE");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

const int g_call_trace_fd = open_trace();

void call_trace_write(std::string_view step, std::string_view uri) noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[256];
    const auto cut = [](std::string_view s, std::size_t most) { return static_cast<int>(std::min(s.size(), most)); };
    const int n = std::snprintf(line, sizeof line, "%lld %ld %.*s%s%.*s\n",
                                static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
                                static_cast<long>(::syscall(SYS_gettid)), cut(step, 40), step.data(),
                                uri.empty() ? "" : " ", cut(uri, 180), uri.empty() ? "" : uri.data());
    // One write per line with O_APPEND: lines of different threads never interleave.
    if (n <= 0) return;
    const ssize_t written = ::write(g_call_trace_fd, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    (void)written;
}

}  // namespace velorn::shell::detail
