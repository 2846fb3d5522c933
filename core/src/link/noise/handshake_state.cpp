#include "core/src/link/noise/handshake_state.hpp"

#include <algorithm>
#include <utility>

#include "core/src/link/noise/explicit_nonce_transport.hpp"
#include "core/src/link/noise/transport_state.hpp"

namespace velorn::core::link::noise {
namespace {

bool sends(std::size_t message_index, Role role) {
    return (message_index % 2 == 0) == (role == Role::initiator);
}

bool contains(const std::vector<Token>& tokens, Token token) {
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Whether the pattern uses this role's own static key at all.
bool needs_local_static(const HandshakePattern& pattern, Role role) {
    const auto& own_pre = role == Role::initiator ? pattern.initiator_pre : pattern.responder_pre;
    if (contains(own_pre, Token::s)) return true;
    for (std::size_t i = 0; i < pattern.messages.size(); ++i) {
        for (const Token token : pattern.messages[i]) {
            if (token == Token::ss) return true;
            if (token == Token::s && sends(i, role)) return true;
            if (token == Token::es && role == Role::responder) return true;
            if (token == Token::se && role == Role::initiator) return true;
        }
    }
    return false;
}

// Whether the peer's static key travels in a handshake message (it must not be given beforehand).
bool remote_static_sent(const HandshakePattern& pattern, Role role) {
    for (std::size_t i = 0; i < pattern.messages.size(); ++i) {
        if (!sends(i, role) && contains(pattern.messages[i], Token::s)) return true;
    }
    return false;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

HandshakeState::HandshakeState(const HandshakePattern& pattern, Role role, SymmetricState symmetric)
    : m_pattern(&pattern), m_role(role), m_symmetric(std::move(symmetric)) {}

Result<HandshakeState> HandshakeState::create(HandshakeOptions options) {
    const HandshakePattern* pattern = VL_TRY(parse_protocol_name(options.protocol_name));
    const Role role = options.role;
    const auto& remote_pre = role == Role::initiator ? pattern->responder_pre : pattern->initiator_pre;

    if (needs_local_static(*pattern, role) && !options.local_static) {
        return fail("noise", "local static key missing");
    }
    if (contains(remote_pre, Token::s) && !options.remote_static) {
        return fail("noise", "remote static key missing");
    }
    if (options.remote_static && remote_static_sent(*pattern, role)) {
        return fail("noise", "remote static key is learnt in the handshake, not given");
    }

    SymmetricState symmetric = VL_TRY(SymmetricState::initialize(options.protocol_name));
    VL_TRY(symmetric.mix_hash(options.prologue));

    HandshakeState state(*pattern, role, std::move(symmetric));
    if (options.local_static) state.m_static = KeyPair::from_secret(*options.local_static);
    if (options.local_ephemeral) state.m_ephemeral = KeyPair::from_secret(*options.local_ephemeral);
    state.m_remote_static = options.remote_static;

    // Keys known beforehand enter the hash: the initiator's, then the responder's.
    const auto mix_pre = [&](const std::vector<Token>& tokens, bool local) -> Result<void> {
        for (const Token token : tokens) {
            if (token != Token::s) return fail("noise_params");
            VL_TRY(state.m_symmetric.mix_hash(local ? state.m_static->public_key : *state.m_remote_static));
        }
        return {};
    };
    const bool initiator = role == Role::initiator;
    VL_TRY(mix_pre(pattern->initiator_pre, initiator));
    VL_TRY(mix_pre(pattern->responder_pre, !initiator));
    return state;
}

bool HandshakeState::is_my_turn() const {
    return !m_aborted && !is_finished() && sends(m_next_message, m_role);
}

Result<void> HandshakeState::mix_dh(Token token) {
    const bool initiator = m_role == Role::initiator;
    const std::optional<KeyPair>* local = nullptr;
    const std::optional<PublicKey>* remote = nullptr;
    switch (token) {
        case Token::ee:
            local = &m_ephemeral;
            remote = &m_remote_ephemeral;
            break;
        case Token::es:
            local = initiator ? &m_ephemeral : &m_static;
            remote = initiator ? &m_remote_static : &m_remote_ephemeral;
            break;
        case Token::se:
            local = initiator ? &m_static : &m_ephemeral;
            remote = initiator ? &m_remote_ephemeral : &m_remote_static;
            break;
        case Token::ss:
            local = &m_static;
            remote = &m_remote_static;
            break;
        case Token::e:
        case Token::s:
            return fail("noise", "not a DH token");
    }
    if (!local->has_value() || !remote->has_value()) return fail("noise", "key missing for DH");
    const SecretKey shared = VL_TRY(x25519((*local)->secret, **remote));
    return m_symmetric.mix_key(shared.bytes());
}

Result<void> HandshakeState::write_token(Token token, std::vector<std::uint8_t>& out) {
    switch (token) {
        case Token::e:
            if (!m_ephemeral) m_ephemeral = KeyPair::generate();
            append(out, m_ephemeral->public_key);
            return m_symmetric.mix_hash(m_ephemeral->public_key);
        case Token::s:
            if (!m_static) return fail("noise", "local static key missing");
            return m_symmetric.encrypt_and_hash(m_static->public_key, out);
        default:
            return mix_dh(token);
    }
}

Result<void> HandshakeState::read_token(Token token, std::span<const std::uint8_t>& in) {
    switch (token) {
        case Token::e: {
            if (in.size() < k_key_len) return fail("handshake_failed");
            m_remote_ephemeral = VL_TRY(public_key_from(in.first(k_key_len)));
            in = in.subspan(k_key_len);
            return m_symmetric.mix_hash(*m_remote_ephemeral);
        }
        case Token::s: {
            const std::size_t len = k_key_len + (m_symmetric.has_key() ? k_tag_len : 0);
            if (in.size() < len || m_remote_static) return fail("handshake_failed");
            const std::vector<std::uint8_t> key = VL_TRY(m_symmetric.decrypt_and_hash(in.first(len)));
            m_remote_static = VL_TRY(public_key_from(key));
            in = in.subspan(len);
            return {};
        }
        default:
            return mix_dh(token);
    }
}

Result<std::vector<std::uint8_t>> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
    if (m_aborted) return fail("noise", "handshake aborted");
    if (is_finished()) return fail("noise", "handshake already finished");
    if (!sends(m_next_message, m_role)) return fail("noise", "not this side's turn to write");

    auto written = [&]() -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out;
        for (const Token token : m_pattern->messages[m_next_message]) VL_TRY(write_token(token, out));
        VL_TRY(m_symmetric.encrypt_and_hash(payload, out));
        if (out.size() > k_max_message_len) return fail("noise", "handshake message over 65535 bytes");
        return out;
    }();
    if (!written) {
        m_aborted = true;
        return written;
    }
    ++m_next_message;
    return written;
}

Result<std::vector<std::uint8_t>> HandshakeState::read_message(std::span<const std::uint8_t> message) {
    if (is_finished()) return fail("handshake_failed");
    if (m_aborted || sends(m_next_message, m_role) || message.size() > k_max_message_len) {
        m_aborted = true;
        return fail("handshake_failed");
    }
    auto payload = [&]() -> Result<std::vector<std::uint8_t>> {
        std::span<const std::uint8_t> in = message;
        for (const Token token : m_pattern->messages[m_next_message]) VL_TRY(read_token(token, in));
        return m_symmetric.decrypt_and_hash(in);
    }();
    if (!payload) {
        m_aborted = true;
        return fail("handshake_failed");
    }
    ++m_next_message;
    return payload;
}

Result<std::pair<CipherState, CipherState>> HandshakeState::take_split() {
    if (m_aborted) return fail("noise", "handshake aborted");
    if (!is_finished()) return fail("noise", "handshake not finished");
    if (m_split) return fail("noise", "transport already taken");
    auto ciphers = VL_TRY(m_symmetric.split());
    m_split = true;
    m_static.reset();
    m_ephemeral.reset();
    m_symmetric.forget_keys();
    return ciphers;
}

Result<TransportState> HandshakeState::into_transport() {
    auto [first, second] = VL_TRY(take_split());
    if (m_role == Role::initiator) {
        return TransportState(m_role, std::move(first), std::move(second), handshake_hash());
    }
    return TransportState(m_role, std::move(second), std::move(first), handshake_hash());
}

Result<ExplicitNonceTransport> HandshakeState::into_explicit_transport() {
    auto [first, second] = VL_TRY(take_split());
    if (m_role == Role::initiator) {
        return ExplicitNonceTransport(m_role, std::move(first), std::move(second), handshake_hash());
    }
    return ExplicitNonceTransport(m_role, std::move(second), std::move(first), handshake_hash());
}

}  // namespace velorn::core::link::noise
