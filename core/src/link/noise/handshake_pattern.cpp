#include "core/src/link/noise/handshake_pattern.hpp"

namespace velorn::core::link::noise {
namespace {

using enum Token;

const std::vector<HandshakePattern>& pattern_table() {
    static const std::vector<HandshakePattern> table = {
        {"N", {}, {s}, {{e, es}}},
        {"K", {s}, {s}, {{e, es, ss}}},
        {"X", {}, {s}, {{e, es, s, ss}}},
        {"NN", {}, {}, {{e}, {e, ee}}},
        {"NK", {}, {s}, {{e, es}, {e, ee}}},
        {"NX", {}, {}, {{e}, {e, ee, s, es}}},
        {"KN", {s}, {}, {{e}, {e, ee, se}}},
        {"KK", {s}, {s}, {{e, es, ss}, {e, ee, se}}},
        {"KX", {s}, {}, {{e}, {e, ee, se, s, es}}},
        {"XN", {}, {}, {{e}, {e, ee}, {s, se}}},
        {"XK", {}, {s}, {{e, es}, {e, ee}, {s, se}}},
        {"XX", {}, {}, {{e}, {e, ee, s, es}, {s, se}}},
        {"IN", {}, {}, {{e, s}, {e, ee, se}}},
        {"IK", {}, {s}, {{e, es, s, ss}, {e, ee, se}}},
        {"IX", {}, {}, {{e, s}, {e, ee, se, s, es}}},
        {"KK1", {s}, {s}, {{e}, {e, ee, se, es}}},
    };
    return table;
}

}  // namespace

std::span<const HandshakePattern> handshake_patterns() { return pattern_table(); }

Result<const HandshakePattern*> parse_protocol_name(std::string_view protocol_name) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t cut = protocol_name.find('_', from);
        parts.push_back(protocol_name.substr(from, cut == std::string_view::npos ? cut : cut - from));
        if (cut == std::string_view::npos) break;
        from = cut + 1;
    }
    if (parts.size() != 5 || parts[0] != "Noise" || parts[2] != "25519" || parts[3] != "ChaChaPoly" ||
        parts[4] != "BLAKE2s") {
        return fail("noise_params");
    }
    for (const HandshakePattern& pattern : pattern_table()) {
        if (pattern.name == parts[1]) return &pattern;
    }
    return fail("noise_params");
}

}  // namespace velorn::core::link::noise
