#pragma once
// Transport messages after the handshake with nonces the caller gives, for links that keep their
// own counters (one per channel, say) and may open messages of several streams in any order
// between them. The nonce enters ChaCha20-Poly1305 exactly as the counter nonce would.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/blake2s.hpp"
#include "core/src/link/noise/cipher_state.hpp"
#include "core/src/link/noise/handshake_state.hpp"

namespace velorn::core::link::noise {

// The caller guarantees that it seals with each nonce at most once; 2^64-1 is refused ("noise"
// "nonce exhausted" when sealing, "decrypt_failed" when opening). Other errors as CipherState gives
// them. The keys never change, so every operation is const and may run from several threads.
class ExplicitNonceTransport {
public:
    ExplicitNonceTransport(Role role, CipherState send, CipherState receive, const Hash& handshake_hash);

    Result<std::vector<std::uint8_t>> encrypt(std::uint64_t nonce,
                                              std::span<const std::uint8_t> plaintext) const;
    Result<std::vector<std::uint8_t>> decrypt(std::uint64_t nonce,
                                              std::span<const std::uint8_t> message) const;
    Result<std::size_t> encrypt_into(std::uint64_t nonce, std::span<const std::uint8_t> plaintext,
                                     std::span<std::uint8_t> out) const;
    // Seals `head` followed by `body` as one message without joining them first (no overlap with `out`).
    Result<std::size_t> encrypt_parts_into(std::uint64_t nonce, std::span<const std::uint8_t> head,
                                           std::span<const std::uint8_t> body, std::span<std::uint8_t> out) const;
    Result<std::size_t> decrypt_into(std::uint64_t nonce, std::span<const std::uint8_t> message,
                                     std::span<std::uint8_t> out) const;
    // Opens a message into two places: its first head.size() bytes (fewer when it is shorter) to `head`,
    // the rest to `body` (neither overlapping `message`); the whole plaintext length.
    Result<std::size_t> decrypt_parts_into(std::uint64_t nonce, std::span<const std::uint8_t> message,
                                           std::span<std::uint8_t> head, std::span<std::uint8_t> body) const;

    // Without a key a cipher state passes bytes through unchanged; callers that must never send or
    // accept clear text ask first.
    bool has_send_key() const { return m_send.has_key(); }
    bool has_receive_key() const { return m_receive.has_key(); }
    Role role() const { return m_role; }
    const Hash& handshake_hash() const { return m_handshake_hash; }

private:
    Role m_role;
    CipherState m_send;
    CipherState m_receive;
    Hash m_handshake_hash;
};

}  // namespace velorn::core::link::noise
