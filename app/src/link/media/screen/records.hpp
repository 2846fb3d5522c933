#pragma once
// The records of the screen channel (codec 1, link records): all integers little-endian, a text is a
// u16 byte length and UTF-8 bytes (cut at 65,535 bytes).
//   ScreenOpen     0x98  viewer -> sender: [u32 count][count texts: monitor ids][u16 width][u16 height]
//                        [u8 fps][u8 codecs]; bytes after the codecs are ignored
//   ScreenState    0x99  sender -> viewer: [text monitor id][u8 code]  0 running, 1 blocked, 4 not served
//   ScreenMonitors 0x9A  sender -> viewer: [u32 count][count x (text id, text name, u16 w, u16 h, u8 primary)]
//                        [u8 1][count x (i32 x, i32 y)]; sizes above 65,535 are sent as 65,535; the
//                        position block is optional on read
//   CapReport      0x8B  sender -> viewer: [text key "screen_send"][u32 length][the state as JSON]

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "app/src/link/media/screen/map/screen_map.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

inline constexpr std::uint8_t k_screen_open = 0x98;
inline constexpr std::uint8_t k_screen_state = 0x99;
inline constexpr std::uint8_t k_screen_monitors = 0x9A;
inline constexpr std::uint8_t k_cap_report = 0x8B;

inline constexpr std::uint8_t k_state_running = 0;
inline constexpr std::uint8_t k_state_blocked = 1;
inline constexpr std::uint8_t k_state_not_served = 4;

// Bits of `ScreenOpen::codecs`: bit 0 H.264, bit 4 VP8 (both ends of this program; see codec_switch).
inline constexpr std::uint8_t k_codec_bit_h264 = 0x01;
inline constexpr std::uint8_t k_codec_bit_vp8 = 0x10;

struct ScreenOpen {
    std::vector<std::string> monitors;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t fps = 0;     // 1 ... 59 as sent; 0 and 60 up mean 60
    std::uint8_t codecs = 0;  // bit 0 H.264 (0 counts as H.264), bit 4 VP8 as well
    bool operator==(const ScreenOpen&) const = default;
};

struct ScreenStateRecord {
    std::string monitor;
    std::uint8_t code = 0;
    bool operator==(const ScreenStateRecord&) const = default;
};

// Errors: "short" (the payload ends early), "count" (more ids than 2 bytes each could hold), "utf8".
Result<ScreenOpen> screen_open_read(std::span<const std::uint8_t> payload);
// Errors: "short".
Result<ScreenStateRecord> screen_state_read(std::span<const std::uint8_t> payload);
// The monitors without their positions. Errors: "short", "count" (more than 9 bytes each could hold).
Result<std::vector<map::PeerMonitor>> screen_monitors_read(std::span<const std::uint8_t> payload);
core::link::frame::LinkRecord screen_open_record(const ScreenOpen& open);
core::link::frame::LinkRecord screen_state_record(const std::string& monitor, std::uint8_t code);
core::link::frame::LinkRecord screen_monitors_record(const std::vector<platform::screen::CaptureMonitor>& monitors);
core::link::frame::LinkRecord cap_report_record(const std::string& key, const core::link::caps_registry::Cap& cap);

}  // namespace velorn::app::link::media::screen
