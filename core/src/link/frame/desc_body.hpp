#pragma once
// Description messages over the control channel: {"type", "sdp"} as JSON, deflated when the peer
// takes it and the text is long, cut into at most 8 description-part records of 12,288 bytes.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/frame/link_frame.hpp"

namespace velorn::core::link::frame {

inline constexpr std::size_t k_desc_deflate_from = 512;
inline constexpr std::size_t k_desc_plain_max = 65'536;
inline constexpr std::size_t k_desc_deflated_max = 98'304;
inline constexpr std::size_t k_desc_part_size = 12'288;
inline constexpr std::size_t k_desc_parts_max = 8;
inline constexpr std::size_t k_desc_inflated_max = 4'194'304;

// The body of one message: the JSON text, or 0x01 and its raw deflate stream (level 6).
chan::ChanResult<std::vector<std::uint8_t>> link_desc_encode(std::string_view type, std::string_view sdp,
                                                             bool deflate_allowed);
// The records that carry a body, one control frame each; "too_large" above 8 parts.
chan::ChanResult<std::vector<LinkRecord>> link_desc_parts(std::span<const std::uint8_t> body);
// A joined body back to its JSON text: plain bodies unchanged, deflated ones inflated
// ("proto:sdp_z" when they do not inflate, "too_large" past 4 MiB).
chan::ChanResult<std::vector<std::uint8_t>> link_desc_decode(std::span<const std::uint8_t> body);

bool json_is_go(const nlohmann::json& value);

}  // namespace velorn::core::link::frame
