#pragma once
// The sequence parameter set of an H.264 stream: what the viewer needs of it (picture size, reference
// frames, where the VUI stands) and the form handed to the page's decoder, whose VUI says that no
// frame is reordered, so that each frame comes out as soon as it goes in.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velorn::app::link::media::view_h264 {

// Parameter sets larger than this are refused: real ones are a few dozen bytes.
inline constexpr std::size_t k_max_parameter_set_bytes = 16'384;
// Pictures larger than this are refused: no monitor is wider or taller than 16,384 pixels, and no level
// of H.264 has frames of more than 139,264 macroblocks (8,192 x 4,352 pixels).
inline constexpr std::uint32_t k_max_picture_side = 16'384;
inline constexpr std::uint64_t k_max_picture_macroblocks = 139'264;

enum class VuiState { Absent, Present };

struct SpsInfo {
    std::uint32_t max_num_ref_frames = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0;
    std::uint8_t level_idc = 0;
    // Bits from the first bit of the NAL header byte: of vui_parameters_present_flag when the VUI is
    // absent, of bitstream_restriction_flag when it is present.
    std::uint64_t bit_pos = 0;
    VuiState vui = VuiState::Absent;
};

// Removes every emulation-prevention byte (a 0x03 after two zero bytes).
std::vector<std::uint8_t> h264_unescape_rbsp(std::span<const std::uint8_t> nal);
// Puts them back: a 0x03 before a 0x00 to 0x03 that follows two zero bytes.
std::vector<std::uint8_t> h264_escape_rbsp(std::span<const std::uint8_t> rbsp);

// Reads an unescaped SPS NAL unit (header byte included). Fails (nullopt) when it ends early, holds a
// value out of range (a picture over the limits above among them), or its cropping leaves no picture.
std::optional<SpsInfo> h264_parse_sps(std::span<const std::uint8_t> sps);

// The SPS as the page's decoder gets it: the received one with its bitstream restriction replaced
// (max_num_reorder_frames 0), escaped. The received bytes unchanged when they do not parse.
std::vector<std::uint8_t> h264_rewrite_sps(std::span<const std::uint8_t> escaped_sps);

}  // namespace velorn::app::link::media::view_h264
