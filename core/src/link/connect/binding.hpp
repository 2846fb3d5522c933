#pragma once
// What the two ends of a link authenticate with: the binding string that is the Noise prologue, and
// the hello record each side carries in its handshake message.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/link/frame/link_record.hpp"

namespace velorn::core::link::connect {

inline constexpr std::uint8_t k_record_hello = 0x80;
inline constexpr std::uint8_t k_hello_version = 2;
inline constexpr std::uint32_t k_hello_flags = 0x1E;  // bit 0 added for a LAN bulk line

// "<protocol>|<argument>|<smaller id>|<larger id>|" followed by the payload bytes (signed comparison).
std::vector<std::uint8_t> link_binding_string(std::string_view protocol, std::string_view argument, std::int64_t a,
                                              std::int64_t b, std::span<const std::uint8_t> payload);

// The encoded hello: record 0x80 {version 2, u64 0, flags, u16 length and the version text}.
std::vector<std::uint8_t> hello_bytes(bool lan_bulk, std::string_view app_version);

// The peer's flags from its handshake payload, with 0x10 added for a hello of version 2 or more;
// none when the payload holds no readable hello.
std::optional<std::uint32_t> hello_peer_flags(std::span<const std::uint8_t> payload);

}  // namespace velorn::core::link::connect
