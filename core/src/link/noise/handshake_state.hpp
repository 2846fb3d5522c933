#pragma once
// The Noise HandshakeState: runs any pattern of handshake_pattern.hpp for one role, then hands
// over the transport ciphers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/blake2s.hpp"
#include "core/src/link/noise/handshake_pattern.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise/symmetric_state.hpp"

namespace velorn::core::link::noise {

class TransportState;
class ExplicitNonceTransport;

enum class Role { initiator, responder };

struct HandshakeOptions {
    std::string protocol_name;  // "Noise_KK_25519_ChaChaPoly_BLAKE2s"
    Role role = Role::initiator;
    std::vector<std::uint8_t> prologue;
    std::optional<SecretKey> local_static;
    std::optional<PublicKey> remote_static;  // only when the pattern has it known beforehand
    // Normally empty: a fresh ephemeral key is drawn. Fixed only to replay published vectors.
    std::optional<SecretKey> local_ephemeral;
};

// Errors:
// - create: "noise_params" for a protocol name not accepted; "noise" with a text for missing or
//   superfluous keys.
// - write_message: "noise" with a text (not this side's turn, handshake over or aborted, message
//   over 65,535 bytes, a low-order key).
// - read_message: "handshake_failed" for anything wrong with the message (out of turn, too short
//   or long, wrong keys or prologue, altered bytes).
// A failed write or read aborts the handshake: every later call fails.
class HandshakeState {
public:
    static Result<HandshakeState> create(HandshakeOptions options);

    Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
    // Returns the payload.
    Result<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

    Role role() const { return m_role; }
    bool is_finished() const { return m_next_message == m_pattern->messages.size(); }
    // True when the next message is this side's to write.
    bool is_my_turn() const;
    const Hash& handshake_hash() const { return m_symmetric.handshake_hash(); }
    // The peer's static key: known beforehand or learnt during the handshake.
    const std::optional<PublicKey>& remote_static() const { return m_remote_static; }

    // Switch to transport mode once finished (else "noise" "handshake not finished"). Either form
    // can be taken once; the handshake keys are wiped afterwards.
    Result<TransportState> into_transport();
    Result<ExplicitNonceTransport> into_explicit_transport();

private:
    HandshakeState(const HandshakePattern& pattern, Role role, SymmetricState symmetric);

    Result<void> write_token(Token token, std::vector<std::uint8_t>& out);
    Result<void> read_token(Token token, std::span<const std::uint8_t>& in);
    Result<void> mix_dh(Token token);
    Result<std::pair<CipherState, CipherState>> take_split();

    const HandshakePattern* m_pattern;
    Role m_role;
    SymmetricState m_symmetric;
    std::optional<KeyPair> m_static;
    std::optional<KeyPair> m_ephemeral;
    std::optional<PublicKey> m_remote_static;
    std::optional<PublicKey> m_remote_ephemeral;
    std::size_t m_next_message = 0;
    bool m_aborted = false;
    bool m_split = false;
};

}  // namespace velorn::core::link::noise
