#pragma once
// Whether this device can send its screen: the environment check the screen channel's acceptor asks
// (display server, capture extensions, monitors), the screen_send state the capability probes report
// (that check, then the H.264 encoders found) and the monitors a capture can choose from.

#include <optional>
#include <string>
#include <vector>

#include "core/src/link/caps_registry/cap.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

namespace cr = core::link::caps_registry;

// None when capture can work here; else unsupported with the platform's reason ("wayland_no_screen_capture"
// with the desktop's name, "no_display", "x11_no_shm", "x11_no_damage", "x11_no_fixes", "x11_no_randr")
// or "x11_no_monitors" when the display lists no monitor.
std::optional<cr::Cap> screen_env_check(const platform::screen::ScreenSystem& system,
                                        const std::optional<std::string>& desktop);

// The screen_send state from the environment check and the encoders found ("openh264", "x264",
// "libavcodec:<name>", best first): the check's state; without an encoder "linux_no_h264_encoder"
// with the package to install; else supported, detail capture, codecs, cursor, encoder (48 characters
// at most), hardware, maxFps and, for a software encoder, warning.
cr::Cap screen_send_check(const std::optional<cr::Cap>& env, const std::vector<std::string>& encoders);

// The screen_borderless state: the sending state when that is not supported, else supported via the
// shared-memory capture (no window borders are ever captured: the picture is the screen's).
cr::Cap screen_borderless_check(const cr::Cap& send);

// The monitors a capture may choose, one primary; none when they cannot be listed.
std::vector<platform::screen::CaptureMonitor> capture_monitors(const platform::screen::ScreenSystem& system);

}  // namespace velorn::app::link::media::screen
