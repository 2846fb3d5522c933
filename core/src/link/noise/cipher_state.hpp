#pragma once
// The Noise CipherState: an optional ChaCha20-Poly1305 key and a 64-bit message counter.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/chachapoly.hpp"
#include "core/src/link/noise/keys.hpp"

namespace velorn::core::link::noise {

// The largest Noise message, tag included, and so the largest plaintext a transport message holds.
inline constexpr std::size_t k_max_message_len = 65535;
inline constexpr std::size_t k_max_plaintext_len = k_max_message_len - k_tag_len;
// Reserved by the framework: never used to encrypt.
inline constexpr std::uint64_t k_reserved_nonce = std::numeric_limits<std::uint64_t>::max();

// Errors: encrypting more than 65,519 bytes gives "too_large"; a counter that reached 2^64-1
// gives "noise" "nonce exhausted"; a message to decrypt under 16 or over 65,535 bytes gives
// "bad_frame"; a message that does not authenticate (or an exhausted counter) gives "decrypt_failed".
// Without a key, encrypt and decrypt pass the bytes through unchanged, as during the first
// handshake messages. The key is wiped when the state is destroyed.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(SecretKey key) : m_key(std::move(key)) {}
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;

    void initialize_key(SecretKey key);
    bool has_key() const { return m_key.has_value(); }
    std::uint64_t nonce() const { return m_nonce; }
    // The framework's SetNonce. The caller must not go back to a nonce already used with this key.
    void set_nonce(std::uint64_t nonce) { m_nonce = nonce; }

    // With the counter nonce, which advances by one on success. Writes to `out` and returns the length.
    Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                        std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    // A failed decryption leaves the counter where it was.
    Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                        std::span<const std::uint8_t> ciphertext,
                                        std::span<std::uint8_t> out);

    Result<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> ciphertext);

    // With a nonce the caller gives; the counter is neither read nor changed. The caller owns
    // uniqueness: each nonce at most once per key. 2^64-1 is refused.
    Result<std::size_t> encrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                   std::span<const std::uint8_t> plaintext,
                                   std::span<std::uint8_t> out) const;
    Result<std::size_t> decrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<std::uint8_t> out) const;
    // decrypt_at with the plaintext's first head.size() bytes (fewer when it is shorter) in `head` and
    // the rest in `body`; the plaintext's whole length. Neither may overlap the ciphertext.
    Result<std::size_t> decrypt_parts_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> head,
                                         std::span<std::uint8_t> body) const;
    // encrypt_at without associated data, of the plaintext `head` followed by `body`, neither copied
    // first; `out` must not overlap them.
    Result<std::size_t> encrypt_parts_at(std::uint64_t nonce, std::span<const std::uint8_t> head,
                                         std::span<const std::uint8_t> body, std::span<std::uint8_t> out) const;

private:
    std::optional<SecretKey> m_key;
    std::uint64_t m_nonce = 0;
};

}  // namespace velorn::core::link::noise
