#pragma once
// Buffers of about one sealed piece (a tunnel DATA frame, a received single-piece message), handed back
// once sent or written and taken again instead of allocated: a steady stream reuses a few buffers,
// without an allocation or a zero-fill per frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velorn::core::link::noise_tcp {

// Capacities the pool keeps; others are freed as usual.
inline constexpr std::size_t k_pooled_min = 32 * 1024;
inline constexpr std::size_t k_pooled_max = 128 * 1024;
// Buffers the pool holds at most (4 MiB at the largest capacity).
inline constexpr std::size_t k_pooled_count = 32;

// A buffer with room for at least `capacity` bytes. A reused one keeps its last size and bytes: sizing
// it down or to that size writes nothing, growing it past that size zero-fills the rest.
std::vector<std::uint8_t> message_buffer_take(std::size_t capacity);
// Hands a buffer back (any buffer; one whose capacity the pool does not keep is freed).
void message_buffer_give(std::vector<std::uint8_t>&& buffer);

}  // namespace velorn::core::link::noise_tcp
