#pragma once
// Little-endian fields of a file format, and the check that a stretch lies inside what holds it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velorn {

// Whether `n` bytes from `at` lie within the first `size` bytes (no sum that could wrap).
constexpr bool range_within(std::uint64_t at, std::uint64_t n, std::uint64_t size) {
    return at <= size && n <= size - at;
}

// The little-endian field of `n` bytes (at most 8) at `at` of `bytes`, which must hold it.
inline std::uint64_t le_field(std::span<const std::uint8_t> bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace velorn
