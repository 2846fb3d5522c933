#include "core/src/ssh/known_hosts.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"

namespace velorn::core::ssh {

namespace {
inline constexpr log::Target k_log{"core::ssh::known_hosts"};

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::string ssh_server_key(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

KnownHosts ssh_known_hosts_load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    // The parser refuses invalid UTF-8 and trailing content; a repeated name keeps the later value.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    KnownHosts hosts;
    for (const auto& [name, value] : doc.items()) {
        if (!value.is_string()) return {};
        hosts[name] = value.get<std::string>();
    }
    return hosts;
}

void ssh_known_hosts_save(const std::filesystem::path& path, const KnownHosts& hosts) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, value] : hosts) doc[name] = value;
    if (auto r = fs::core_write_file_atomic(path, doc.dump(2)); !r) {
        k_log.warn("known_hosts yazılamadı: {}", r.error().text());
    }
}

void ssh_known_hosts_set(const std::filesystem::path& path, const std::string& server_key,
                         const std::string& bare_fingerprint) {
    std::lock_guard lock(store_mutex());
    auto hosts = ssh_known_hosts_load(path);
    hosts[server_key] = bare_fingerprint;
    ssh_known_hosts_save(path, hosts);
}

}  // namespace velorn::core::ssh
