#include "core/src/link/rtc/sctp_sack.hpp"

#include <cstddef>

namespace velorn::core::link::rtc {
namespace {

constexpr std::size_t k_sctp_common_header = 12;
constexpr std::uint8_t k_sack_chunk = 3;
constexpr std::size_t k_sack_window_at = 8;  // after type, flags, length and the cumulative TSN

// Calls `fn` with the offset of the window field of every whole SACK chunk.
template <class F>
void for_each_sack_window(std::span<const std::uint8_t> packet, F&& fn) {
    std::size_t at = k_sctp_common_header;
    while (at + 4 <= packet.size()) {
        const std::size_t length = std::size_t{packet[at + 2]} << 8 | packet[at + 3];
        if (length < 4 || length > packet.size() - at) return;
        if (packet[at] == k_sack_chunk && length >= k_sack_window_at + 4) fn(at + k_sack_window_at);
        at += (length + 3) & ~std::size_t{3};
    }
}

}  // namespace

bool sctp_has_sack(std::span<const std::uint8_t> packet) {
    bool found = false;
    for_each_sack_window(packet, [&found](std::size_t) { found = true; });
    return found;
}

void sctp_clamp_sack_windows(std::span<std::uint8_t> packet, std::uint32_t limit) {
    for_each_sack_window(packet, [packet, limit](std::size_t at) {
        std::uint8_t* p = packet.data() + at;
        const std::uint32_t window =
            std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        if (window <= limit) return;
        p[0] = static_cast<std::uint8_t>(limit >> 24);
        p[1] = static_cast<std::uint8_t>(limit >> 16);
        p[2] = static_cast<std::uint8_t>(limit >> 8);
        p[3] = static_cast<std::uint8_t>(limit);
    });
}

}  // namespace velorn::core::link::rtc
