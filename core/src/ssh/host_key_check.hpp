#pragma once
// Trust on first use with the user's confirmation: a server key that matches the stored fingerprint is
// accepted silently; a new or changed one is put to the user, stored when accepted, refused otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace velorn::core::ssh {

// The question put to the user: {host, port, keyType, fingerprint, previous} in this order.
struct HostKeyQuestion {
    std::string host;
    std::uint16_t port = 0;
    std::string key_type;
    std::string fingerprint;              // display form
    std::optional<std::string> previous;  // the stored fingerprint in display form, when there is one

    nlohmann::ordered_json to_json() const;
};

// `previous` for a server whose key may be in a store file that cannot be read: never empty, so the
// question is the changed-key one.
std::string unreadable_previous(std::string_view file);

// Asks the user and blocks until the answer (true: trust it). Called on the connecting thread.
using HostKeyAsker = std::function<bool(const HostKeyQuestion&)>;

struct PresentedKey {
    std::string key_type;
    std::string fingerprint;  // display form
};

// True when the key is trusted now (stored before, or accepted and stored). Blocking.
bool ssh_check_host_key(const std::string& host, std::uint16_t port, const std::filesystem::path& store_path,
                        const HostKeyAsker& asker, const PresentedKey& key);

}  // namespace velorn::core::ssh
