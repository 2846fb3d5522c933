#include "core/src/link/noise/keys.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "core/src/base/random_id.hpp"
#include "core/src/link/noise/sodium_init.hpp"

namespace velorn::core::link::noise {

void secure_wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

SecretKey::SecretKey(std::span<const std::uint8_t, k_key_len> bytes) {
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin());
}

SecretKey::SecretKey(SecretKey&& other) noexcept : m_bytes(other.m_bytes) { secure_wipe(other.m_bytes); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        m_bytes = other.m_bytes;
        secure_wipe(other.m_bytes);
    }
    return *this;
}

SecretKey::~SecretKey() { secure_wipe(m_bytes); }

Result<SecretKey> SecretKey::from(std::span<const std::uint8_t> bytes, const char* what) {
    if (bytes.size() != k_key_len) {
        return fail("noise", fmt::format("{} must be {} bytes, not {}", what, k_key_len, bytes.size()));
    }
    return SecretKey(bytes.first<k_key_len>());
}

Result<PublicKey> public_key_from(std::span<const std::uint8_t> bytes, const char* what) {
    if (bytes.size() != k_key_len) {
        return fail("noise", fmt::format("{} must be {} bytes, not {}", what, k_key_len, bytes.size()));
    }
    PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

KeyPair KeyPair::generate() {
    SecretKey secret;
    random_fill(secret.mutable_bytes());
    return from_secret(secret);
}

KeyPair KeyPair::from_secret(const SecretKey& secret) {
    ensure_sodium();
    KeyPair pair{secret, {}};
    // Cannot fail for a clamped scalar and the base point.
    crypto_scalarmult_base(pair.public_key.data(), secret.bytes().data());
    return pair;
}

Result<SecretKey> x25519(const SecretKey& secret, const PublicKey& peer) {
    ensure_sodium();
    SecretKey shared;
    if (crypto_scalarmult(shared.mutable_bytes().data(), secret.bytes().data(), peer.data()) != 0) {
        return fail("noise", "low-order public key");
    }
    return shared;
}

}  // namespace velorn::core::link::noise
