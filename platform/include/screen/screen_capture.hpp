#pragma once
// This computer's monitors as a screen sender sees them, and the capture of one monitor: its picture
// as 32-bit BGRA, whether it changed, the pointer's position and its image. The pointer is never drawn
// into the picture.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform::screen {

// One monitor that can be captured. `id` stays the same for the same display on the same connector.
struct CaptureMonitor {
    std::string id;
    std::string name;
    std::int32_t x = 0, y = 0;  // top-left corner on the desktop
    std::int32_t w = 0, h = 0;  // never negative
    bool primary = false;
    bool operator==(const CaptureMonitor&) const = default;
};

// A captured picture: pixel (x, y) starts at y * stride + 4 * x, bytes blue, green, red, unused.
// Valid until the next grab() or the capture's end.
struct BgraPicture {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::size_t stride = 0;
    std::uint32_t width = 0, height = 0;
};

// The pointer's image: rows top to bottom, each pixel R, G, B, A with straight alpha. `serial` is the
// display server's own number for this image: equal serials are the same image on every monitor.
struct CursorImage {
    std::uint32_t serial = 0;
    std::uint16_t hot_x = 0, hot_y = 0;
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The pointer on the desktop (not relative to the monitor).
struct PointerPosition {
    std::int32_t x = 0, y = 0;
    bool on_screen = false;  // false while the pointer is on another screen of the display
};

// What happened since the last wait. A monitor that moved or changed its size keeps its capture and
// reports a new picture (of its new size: the next grab()'s width and height).
struct CaptureEvents {
    bool picture = false;       // the monitor's area was drawn on
    bool cursor_shape = false;  // the pointer shows another image
};

// The capture of one monitor. It belongs to one thread: every call but wake() comes from it.
// Errors end the capture: "monitor_gone" (the monitor was removed), "display_gone" (the display
// server went away), "screen_capture_failed".
class MonitorCapture {
public:
    virtual ~MonitorCapture() = default;
    // Waits at most `timeout` for a change; an early return with nothing set after wake().
    virtual Result<CaptureEvents> wait(std::chrono::milliseconds timeout) = 0;
    // Copies the monitor's current picture (one copy, into memory shared with the display server).
    virtual Result<BgraPicture> grab() = 0;
    virtual Result<CursorImage> cursor_image() = 0;
    virtual Result<PointerPosition> pointer() = 0;
    // The monitor as captured now (its position follows a move).
    virtual CaptureMonitor monitor() const = 0;
    // Any thread: ends the current or next wait() at once.
    virtual void wake() = 0;
};

// This computer's screens. Shared; every operation may be called from any thread and blocks briefly.
class ScreenSystem {
public:
    virtual ~ScreenSystem() = default;
    // Whether capture can work here: "wayland_no_screen_capture", "no_display", "x11_no_shm",
    // "x11_no_damage", "x11_no_fixes", "x11_no_randr" (monitors need RandR 1.5), or nothing.
    virtual Result<void> check() const = 0;
    // The monitors in the display server's order; exactly one is primary unless the list is empty.
    virtual Result<std::vector<CaptureMonitor>> monitors() const = 0;
    // Starts capturing the monitor with this id: "monitor_gone" when it is not there.
    virtual Result<std::unique_ptr<MonitorCapture>> open(const std::string& monitor_id) const = 0;
};

// Where the session's display is, as the process environment says.
struct ScreenEnv {
    std::string session_type;     // XDG_SESSION_TYPE
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string display;          // DISPLAY
    static ScreenEnv from_process();
};

std::shared_ptr<ScreenSystem> linux_screen_system(ScreenEnv env = ScreenEnv::from_process());

}  // namespace velorn::platform::screen
