#pragma once
// ChaCha20-Poly1305 (IETF, OpenSSL) with the Noise nonce: 32 zero bits, then the 64-bit
// counter in little-endian order.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/link/noise/keys.hpp"

namespace velorn::core::link::noise {

inline constexpr std::size_t k_tag_len = 16;

// Writes plaintext.size() + 16 bytes to `out`, which must be at least that large; `out` may start at
// `plaintext` (sealing in place). False only when the cipher cannot run or a size is out of range.
bool chachapoly_encrypt(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

// As chachapoly_encrypt without associated data, the plaintext given as `head` followed by `body` and
// sealed as one message without joining them first. `out` must not overlap either part.
bool chachapoly_encrypt_parts(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> head,
                              std::span<const std::uint8_t> body, std::span<std::uint8_t> out);

// Writes ciphertext.size() - 16 bytes to `out`; false when the tag does not verify (or the
// ciphertext is shorter than a tag), leaving `out` zeroed. `out` may start at `ciphertext`.
bool chachapoly_decrypt(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);
// As chachapoly_decrypt, the plaintext's first head.size() bytes (fewer when it is shorter) written to
// `head` and the rest to `body`, so a caller drops a message's head without moving its body. Neither
// may overlap the ciphertext.
bool chachapoly_decrypt_parts(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                              std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> head,
                              std::span<std::uint8_t> body);

}  // namespace velorn::core::link::noise
