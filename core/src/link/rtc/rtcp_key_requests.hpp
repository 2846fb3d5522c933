#pragma once
// Reading key frame requests out of received RTCP: picture loss indications (payload-specific
// feedback, PT 206, FMT 1) and full intra requests (FMT 4, one media SSRC per entry). A packet is a
// compound of RTCP packets; a malformed one (wrong version, a length past the end) ends the walk, and
// what was read before it stands.

#include <cstdint>
#include <span>
#include <vector>

namespace velorn::core::link::rtc {

// The media SSRCs the packet asks key frames of, in order, repeats kept.
std::vector<std::uint32_t> rtcp_key_request_ssrcs(std::span<const std::uint8_t> packet);

}  // namespace velorn::core::link::rtc
