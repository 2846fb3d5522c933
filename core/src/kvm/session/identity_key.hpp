#pragma once
// This device's KVM identity key: one X25519 key pair per sync device id, its secret kept only in the
// secret store under "kvm/device-<id>". Loaded, or made on first use; an entry that does not decode is
// kept under a name of its own before a new key replaces it. Blocking (secret store, key-store waits):
// call from a blocking-pool or worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/secret_store/entries.hpp"
#include "core/src/secret_store/gate.hpp"

namespace velorn::core::kvm::session {

inline constexpr std::string_view k_keystore_unavailable = "keystore_unavailable";
inline constexpr std::string_view k_keystore_locked = "keystore_locked";

// Entry "kvm/device-<id>", legacy key store "velorn-kvm" / "device-<id>", legacy file
// <data>/kvm/device-<id>.key.
secret_store::SecretLocator kvm_identity_locator(const std::filesystem::path& data_dir, std::int64_t device_id);

struct KvmIdentity {
    secret_store::Key32 secret;
    ctx::Key32 public_key{};
    std::string origin;                       // "file": read from the store; "new": made by this call
    std::optional<std::string> kept_corrupt;  // the entry now holding an undecodable value it replaced
};

// Where the key lives and the gate its readers pass.
struct KvmIdentityStore {
    std::filesystem::path data_dir;
    std::shared_ptr<secret_store::SecretEntries> entries;
    // Whether the entry is settled in the secret store, waiting at most the given time for its move.
    std::function<secret_store::MigrationStatus(const secret_store::SecretLocator&, std::chrono::seconds)> settle;
};

// The 32 bytes of a stored value: white space trimmed, strict standard Base64 with padding.
std::optional<secret_store::Key32> kvm_identity_decode(std::string_view text);

// Loads or makes the identity of `device_id`. Errors: "keystore_unavailable" (the legacy key store is
// not there while the entry still waits for its move, or the user's key store cannot be reached),
// "keystore_locked" (the move is not done, or the user's key store stays locked); any other failure of
// the secret store as it gives it. No key is made while the entry is not settled.
Result<KvmIdentity> kvm_identity_key(const KvmIdentityStore& store, std::int64_t device_id);

// A secret store failure as the identity reports it: the user key store's codes become the key-store
// codes above, anything else is kept.
Error kvm_keystore_error(Error e);

}  // namespace velorn::core::kvm::session
