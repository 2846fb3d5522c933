#pragma once
// Unguessable identifiers and random numbers from a per-thread cryptographic generator.

#include <cstdint>
#include <span>
#include <string>

namespace velorn {

// Fills `out` from the calling thread's generator (ChaCha20, seeded from the OS on first use).
void random_fill(std::span<std::uint8_t> out);

std::uint64_t random_u64();

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string random_hex_id();

// `bytes` as lower-case hexadecimal, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace velorn
