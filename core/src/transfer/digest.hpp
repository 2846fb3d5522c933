#pragma once
// SHA-256 and HMAC-SHA256 as lower-case hexadecimal, and a constant-time text comparison.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velorn::core::transfer {

std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view data);
// Equal length and equal bytes, compared without an early exit.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace velorn::core::transfer
