#pragma once
// Transport messages after the handshake, with the framework's counter nonces: each side sends with
// one cipher and receives with the other (the initiator sends with the first of the split).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/blake2s.hpp"
#include "core/src/link/noise/cipher_state.hpp"
#include "core/src/link/noise/handshake_state.hpp"

namespace velorn::core::link::noise {

// Messages must arrive in order and without loss: the receive counter only advances on success,
// so after a lost or altered message every later one fails. Errors as CipherState gives them:
// "too_large", "noise" "nonce exhausted" when sending; "bad_frame", "decrypt_failed" when receiving.
// One owner; not for concurrent use.
class TransportState {
public:
    TransportState(Role role, CipherState send, CipherState receive, const Hash& handshake_hash);

    Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> message);
    // The same into a caller's buffer (plaintext + 16 bytes, message - 16 bytes); returns the length.
    Result<std::size_t> encrypt_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    Result<std::size_t> decrypt_into(std::span<const std::uint8_t> message, std::span<std::uint8_t> out);

    Role role() const { return m_role; }
    std::uint64_t send_nonce() const { return m_send.nonce(); }
    std::uint64_t receive_nonce() const { return m_receive.nonce(); }
    const Hash& handshake_hash() const { return m_handshake_hash; }

private:
    Role m_role;
    CipherState m_send;
    CipherState m_receive;
    Hash m_handshake_hash;
};

}  // namespace velorn::core::link::noise
