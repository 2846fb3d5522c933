#pragma once
// BLAKE2s-256 (OpenSSL 3) and the HMAC and HKDF the Noise framework builds on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/keys.hpp"

namespace velorn::core::link::noise {

inline constexpr std::size_t k_hash_len = 32;
inline constexpr std::size_t k_hash_block_len = 64;

using Hash = std::array<std::uint8_t, k_hash_len>;
using Bytes = std::span<const std::uint8_t>;

// BLAKE2s-256 of the concatenation of `parts`. Fails with "noise" only when OpenSSL lacks the digest.
Result<Hash> blake2s(std::initializer_list<Bytes> parts);

// HMAC (RFC 2104) over BLAKE2s with 64-byte blocks, of the concatenation of `parts`.
Result<SecretKey> hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);

// The Noise HKDF with two outputs: from the chaining key and the input key material.
Result<std::pair<SecretKey, SecretKey>> hkdf2(const SecretKey& chaining_key, Bytes input);

}  // namespace velorn::core::link::noise
