#pragma once
// Handshake patterns as data, and the protocol names this implementation accepts:
// "Noise_<pattern>_25519_ChaChaPoly_BLAKE2s".

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::link::noise {

enum class Token : std::uint8_t { e, s, ee, es, se, ss };

struct HandshakePattern {
    std::string_view name;
    // Keys known beforehand (only `s` occurs): the initiator's, then the responder's.
    std::vector<Token> initiator_pre;
    std::vector<Token> responder_pre;
    // Message i is sent by the initiator when i is even, by the responder when odd.
    std::vector<std::vector<Token>> messages;
};

// The one-way patterns N, K, X, the twelve interactive ones (NN to IX) and KK1.
std::span<const HandshakePattern> handshake_patterns();

// The pattern of a full protocol name; "noise_params" for any other name, DH, cipher or hash.
Result<const HandshakePattern*> parse_protocol_name(std::string_view protocol_name);

}  // namespace velorn::core::link::noise
