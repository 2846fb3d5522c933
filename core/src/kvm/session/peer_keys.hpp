#pragma once
// Pinned peer keys ("kvm_peer_keys.json"): the KVM public key of every peer this device dealt with,
// with the grant version under which it was pinned. A changed key is refused unless the peer was
// granted again since; then the new key replaces the old one. Callers hold the lock of their record.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"

namespace velorn::core::kvm::session {

inline constexpr std::string_view k_peer_keys_file = "kvm_peer_keys.json";

struct PeerKey {
    std::string pk;  // standard Base64 of 32 bytes
    std::uint64_t grant_version = 0;
    bool operator==(const PeerKey&) const = default;
};

enum class KeyState : std::uint8_t { Unknown = 0, Same = 1, Different = 2 };

struct PeerKeys {
    std::map<std::string, PeerKey> keys;  // device id in decimal -> key

    KeyState check(std::int64_t device_id, const ctx::Key32& key) const;
    bool may_repin(std::int64_t device_id, const ctx::Key32& key, std::uint64_t grant_version) const;
    // Sets the key; an existing entry keeps its grant version, a new one gets 0.
    void pin(std::int64_t device_id, const ctx::Key32& key);
    // A key offered under a grant: (state after the call, changed).
    std::pair<KeyState, bool> repin(std::int64_t device_id, const ctx::Key32& key, std::uint64_t grant_version);
};

// Absent or unreadable (a repeated key, a record of the wrong form) gives an empty table.
PeerKeys kvm_peer_keys_read(const std::filesystem::path& dir);
Result<> kvm_peer_keys_save(const std::filesystem::path& dir, const PeerKeys& keys);

}  // namespace velorn::core::kvm::session
