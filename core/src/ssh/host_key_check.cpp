#include "core/src/ssh/host_key_check.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/ssh/fingerprint.hpp"
#include "core/src/ssh/known_hosts.hpp"

namespace velorn::core::ssh {

namespace {
inline constexpr log::Target k_log{"core::ssh::host_key"};

std::string display_form(const std::string& bare) {
    return bare.starts_with(k_sha256_prefix) ? bare : std::string(k_sha256_prefix) + bare;
}
}  // namespace

nlohmann::ordered_json HostKeyQuestion::to_json() const {
    nlohmann::ordered_json j;
    j["host"] = host;
    j["port"] = port;
    j["keyType"] = key_type;
    j["fingerprint"] = fingerprint;
    j["previous"] = previous ? nlohmann::ordered_json(*previous) : nlohmann::ordered_json(nullptr);
    return j;
}

bool ssh_check_host_key(const std::string& host, std::uint16_t port, const std::filesystem::path& store_path,
                        const HostKeyAsker& asker, const PresentedKey& key) {
    const std::string computed = ssh_fingerprint_normalize(key.fingerprint);
    const std::string server_key = ssh_server_key(host, port);
    const auto hosts = ssh_known_hosts_load(store_path);
    std::optional<std::string> stored;
    if (auto it = hosts.find(server_key); it != hosts.end()) stored = ssh_fingerprint_normalize(it->second);
    if (stored && *stored == computed) return true;

    HostKeyQuestion question{host, port, key.key_type, std::string(k_sha256_prefix) + computed,
                             stored ? std::optional(display_form(*stored)) : std::nullopt};
    if (!asker || !asker(question)) {
        k_log.info("ssh: sunucu anahtarı reddedildi ({})", server_key);
        return false;
    }
    ssh_known_hosts_set(store_path, server_key, computed);
    return true;
}

}  // namespace velorn::core::ssh
