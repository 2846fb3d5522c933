#pragma once
// Helpers shared by the Noise tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/link/noise/handshake_state.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise/transport_state.hpp"

namespace velorn::core::link::noise::test {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> bytes_of(std::string_view text);

// The published vectors file, from VELORN_VECTORS_DIR or beside the source tree; `tried` lists
// where it was looked for.
std::optional<std::string> noise_vectors_file(std::string& tried);

// Two key pairs and a prologue for KK handshakes between our two roles.
struct KkKeys {
    KeyPair initiator = KeyPair::generate();
    KeyPair responder = KeyPair::generate();
    std::vector<std::uint8_t> prologue = bytes_of("vlink/1|s1|3|7|F1|F2");
};

struct KkTransports {
    TransportState initiator;
    TransportState responder;
};

// A full KK handshake between our roles with the given keys; fails the calling test on error.
std::optional<KkTransports> kk_handshake(const KkKeys& keys);

}  // namespace velorn::core::link::noise::test
