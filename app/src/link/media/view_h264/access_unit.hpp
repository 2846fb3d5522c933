#pragma once
// One received H.264 access unit (Annex B: NAL units behind 00 00 01 or 00 00 00 01) turned into a
// frame for the page's decoder: NAL units behind 4-byte big-endian lengths, parameter sets kept aside
// in the track's state and handed out as an AVC decoder configuration record (ISO/IEC 14496-15).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velorn::app::link::media::view_h264 {

// One per received track; owned by the task that reads it.
struct H264TrackState {
    std::optional<std::vector<std::uint8_t>> sps;  // as received: escaped, header byte included
    std::optional<std::vector<std::uint8_t>> pps;
    std::optional<std::vector<std::uint8_t>> config;  // built from sps and pps
    bool config_changed = false;
    bool sps_info_valid = false;
    std::uint32_t max_num_ref_frames = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct H264Frame {
    std::vector<std::uint8_t> data;                        // length-prefixed NAL units
    std::optional<std::vector<std::uint8_t>> description;  // the configuration record
    bool key_frame = false;
};

// The NAL units of an Annex B sample, each without its start code and trailing zero bytes; a sample
// without a start code is one unit. Empty units are left out.
std::vector<std::span<const std::uint8_t>> h264_split_annexb(std::span<const std::uint8_t> sample);

// Nothing when the sample carries no picture, no SPS and PPS are known yet, or a parameter set in it
// is too large or does not parse (the unit is dropped whole and the state keeps what it had): the
// caller then waits for a key frame and asks for one.
std::optional<H264Frame> h264_access_unit(H264TrackState& state, std::span<const std::uint8_t> sample,
                                          bool key_hint);

}  // namespace velorn::app::link::media::view_h264
