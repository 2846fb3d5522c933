#pragma once
// Secrets sealed with AES-256-GCM under the user's key: the stand-in for the Windows data-protection
// functions.
//
// Sealed form: [version 0x01][12-byte nonce][ciphertext][16-byte tag]; the version byte is
// authenticated with the data.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/include/secret_protect.hpp"

namespace velorn::platform {

inline constexpr std::uint8_t k_sealed_version = 1;
inline constexpr std::size_t k_sealed_nonce_size = 12;
inline constexpr std::size_t k_sealed_tag_size = 16;
inline constexpr std::size_t k_sealed_overhead = 1 + k_sealed_nonce_size + k_sealed_tag_size;

class SealedSecretProtect final : public SecretProtect {
public:
    // Borrows `keys` for its lifetime; the key is loaded on first use and kept (wiped at destruction),
    // except while it only stands in for a store that did not answer: then every use asks again.
    explicit SealedSecretProtect(UserKeyStore& keys) : m_keys(keys) {}

    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override;
    bool keeps_earlier_keys() override;
    Result<std::optional<std::vector<std::uint8_t>>> reseal(std::span<const std::uint8_t> sealed) override;
    Result<> retire_earlier_keys() override;
    void cancel() override { m_keys.cancel(); }

private:
    Result<UserKey> key();
    std::vector<UserKey> earlier_keys();

    UserKeyStore& m_keys;
    std::mutex m_mutex;
    std::optional<UserKey> m_key;                       // under m_mutex
    std::optional<std::vector<UserKey>> m_earlier_keys;  // under m_mutex, asked for once settled
};

// The sealing itself, for a key in hand. Errors: "sealed_malformed" (too short), "sealed_version"
// (a format this build does not know), "sealed_rejected" (wrong key, or the data was altered).
Result<std::vector<std::uint8_t>> seal_with_key(const UserKey& key, std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> open_with_key(const UserKey& key, std::span<const std::uint8_t> sealed);

}  // namespace velorn::platform
