#pragma once
// Key material of the Noise handshake: X25519 keys and a secret holder that wipes itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/base/error.hpp"

namespace velorn::core::link::noise {

inline constexpr std::size_t k_key_len = 32;

using PublicKey = std::array<std::uint8_t, k_key_len>;

// Overwrites `bytes` in a way the compiler cannot drop.
void secure_wipe(std::span<std::uint8_t> bytes);

// 32 secret bytes (a private key, a cipher key, a chaining key), wiped when destroyed or moved from.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<const std::uint8_t, k_key_len> bytes);
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    // Fails unless `bytes` holds exactly 32 bytes; `what` names the key in the error.
    static Result<SecretKey> from(std::span<const std::uint8_t> bytes, const char* what = "key");

    std::span<const std::uint8_t, k_key_len> bytes() const { return m_bytes; }
    std::span<std::uint8_t, k_key_len> mutable_bytes() { return m_bytes; }

private:
    std::array<std::uint8_t, k_key_len> m_bytes{};
};

// Fails unless `bytes` holds exactly 32 bytes.
Result<PublicKey> public_key_from(std::span<const std::uint8_t> bytes, const char* what = "public key");

struct KeyPair {
    SecretKey secret;
    PublicKey public_key{};

    // A fresh pair from the cryptographic generator.
    static KeyPair generate();
    // The pair of a given private key.
    static KeyPair from_secret(const SecretKey& secret);
};

// X25519 of a private and a public key. Fails with "noise" when the result is all zeros
// (the peer's key is a low-order point).
Result<SecretKey> x25519(const SecretKey& secret, const PublicKey& peer);

}  // namespace velorn::core::link::noise
