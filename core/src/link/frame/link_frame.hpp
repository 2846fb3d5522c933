#pragma once
// The link frame, the unit on every line of a session: [channel id][codec][body]. The transport
// delimits frames; channel 0 is the control channel, whose frames always carry link records.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/link/frame/link_record.hpp"

namespace velorn::core::link::frame {

inline constexpr std::uint8_t k_control_channel = 0;
inline constexpr std::uint8_t k_codec_records = 1;
inline constexpr std::uint8_t k_codec_max = 2;

struct FrameView {
    std::uint8_t channel = 0;
    std::uint8_t codec = 0;
    std::span<const std::uint8_t> body;
};

// None for a frame shorter than 2 bytes or with a codec above 2.
std::optional<FrameView> frame_parse(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> frame_build(std::uint8_t channel, std::uint8_t codec,
                                      std::span<const std::uint8_t> body);
// [0][1] and the records in order; two bytes without any.
std::vector<std::uint8_t> control_frame(std::span<const LinkRecord> records);

// Records the session itself sends on the control channel.
inline constexpr std::uint8_t k_record_refused = 0x83;    // channel id, code
inline constexpr std::uint8_t k_record_closed = 0x84;     // channel id, code
inline constexpr std::uint8_t k_record_desc_part = 0x85;  // index, count, u32 length, bytes

LinkRecord chan_code_record(std::uint8_t kind, std::uint8_t channel, std::uint8_t code);

}  // namespace velorn::core::link::frame
