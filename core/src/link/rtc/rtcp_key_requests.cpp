#include "core/src/link/rtc/rtcp_key_requests.hpp"

namespace velorn::core::link::rtc {
namespace {

constexpr std::uint8_t k_payload_feedback = 206;
constexpr std::uint8_t k_fmt_pli = 1;
constexpr std::uint8_t k_fmt_fir = 4;

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

std::vector<std::uint32_t> rtcp_key_request_ssrcs(std::span<const std::uint8_t> packet) {
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    while (packet.size() - at >= 4) {
        const auto first = packet[at];
        if ((first >> 6) != 2) break;
        const std::size_t size = (std::size_t{packet[at + 2]} << 8 | packet[at + 3]) * 4 + 4;
        if (size > packet.size() - at) break;
        const auto body = packet.subspan(at, size);
        const auto fmt = first & 0x1f;
        if (body[1] == k_payload_feedback && size >= 12) {
            if (fmt == k_fmt_pli) {
                out.push_back(be32(body, 8));
            } else if (fmt == k_fmt_fir) {
                // Entries of [media SSRC][sequence number][3 reserved bytes] after the common header.
                for (std::size_t e = 12; e + 8 <= size; e += 8) out.push_back(be32(body, e));
            }
        }
        at += size;
    }
    return out;
}

}  // namespace velorn::core::link::rtc
