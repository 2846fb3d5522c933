#include "core/src/ssh/host_key_check.hpp"

#include <fmt/format.h>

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

std::string unreadable_previous(std::string_view file) { return fmt::format("okunamadı ({})", file); }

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
    const auto found = ssh_known_hosts_find(store_path, server_key);
    std::optional<std::string> stored;
    if (found.stored) stored = ssh_fingerprint_normalize(*found.stored);
    if (stored && *stored == computed) return true;

    // A store that cannot be read may hold this server's key: the question is the changed-key one.
    std::optional<std::string> previous;
    if (stored) {
        previous = display_form(*stored);
    } else if (found.unreadable) {
        previous = unreadable_previous(*found.unreadable);
        k_log.warn("ssh: {} okunamadı; {} için değişmiş anahtar olarak soruluyor", *found.unreadable, server_key);
    }
    HostKeyQuestion question{host, port, key.key_type, std::string(k_sha256_prefix) + computed, previous};
    if (!asker || !asker(question)) {
        k_log.info("ssh: sunucu anahtarı reddedildi ({})", server_key);
        return false;
    }
    ssh_known_hosts_set(store_path, server_key, computed);
    return true;
}

}  // namespace velorn::core::ssh
