#pragma once
// Capturing this computer's keyboard and mouse for the keyboard-and-mouse sharing. While the pointer
// is on this computer the capture only observes (raw events take nothing from anyone): keys, buttons,
// wheel and motion are reported, pushes against the edges that lead to another device come from
// pointer barriers on those edges, and the hotkeys are taken by passive grabs so that no application
// sees them. While this computer drives another one, `hold_pointer` takes the keyboard and pointer with
// active grabs on a 1x1 window at the hold point and hides the cursor; the server drops the grabs when
// the process dies. Events the process itself injects are told apart: they come from the XTEST
// devices, and those are not reported while this process injects.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/include/input/injector.hpp"

namespace velorn::platform::input {

// A position in desktop pixels and a motion (raw device units while the pointer is held).
struct PointerMove {
    std::int32_t x = 0, y = 0, dx = 0, dy = 0;
    bool operator==(const PointerMove&) const = default;
};
// 1 left, 2 right, 3 middle, 4 and 5 the side buttons.
struct PointerButton {
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const PointerButton&) const = default;
};
// 120 units a notch; h positive to the right, v positive away from the user.
struct PointerWheel {
    std::int32_t h = 0, v = 0;
    bool operator==(const PointerWheel&) const = default;
};
using PointerEvent = std::variant<PointerMove, PointerButton, PointerWheel>;

// Full: keys and pointer; KeyWatch: keys only, nothing is ever taken.
enum class InputCaptureMode : std::uint8_t { Full, KeyWatch };

// Called on the capture's thread; answers must come at once. The answers say whether the event is
// to go to another device; on this platform they take nothing themselves (the grabs do).
// The error text when the held keyboard and pointer were taken away (the capture runs on).
inline constexpr const char* k_capture_grab_lost = "grab_lost";

class InputCaptureSink {
public:
    virtual ~InputCaptureSink() = default;
    virtual bool on_key(std::uint16_t usage, bool down) = 0;
    virtual bool on_pointer(const PointerEvent& event) = 0;
    // The capture stopped working ("display_closed"); nothing more is reported after it. Or
    // k_capture_grab_lost: the hold ended by itself and the capture runs on.
    virtual void on_error(const std::string& text) = 0;
};

// A line of the desktop the pointer must not cross by itself: an edge that leads to another device.
struct EdgeSegment {
    std::int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool operator==(const EdgeSegment&) const = default;
};

// A hotkey to take from every application: a keyboard usage and modifier bits (1 Ctrl, 2 Alt,
// 4 Shift, 8 Meta), whatever the state of Num Lock and Caps Lock.
struct HotkeyGrab {
    std::uint16_t usage = 0;
    std::uint8_t mods = 0;
    bool operator==(const HotkeyGrab&) const = default;
};

using HoldPoint = std::pair<std::int32_t, std::int32_t>;
using CaptureResult = std::expected<void, std::string>;

// Operations may come from any thread; they run on the capture's thread and wait for it.
class InputCapture {
public:
    virtual ~InputCapture() = default;
    // on: takes keyboard and pointer, pins the pointer where it is and hides it ("grab: ..." when
    // another client holds a grab). off: lets go, shows the cursor, then moves it to `restore`.
    // KeyWatch mode: does nothing.
    virtual CaptureResult hold_pointer(bool on, std::optional<HoldPoint> restore) = 0;
    virtual bool held() const = 0;
    // on: takes the keyboard alone, the pointer moving freely (a view window's input); "grab: keyboard"
    // when another client holds it. off: lets it go. KeyWatch mode: does nothing.
    virtual CaptureResult hold_keyboard(bool on) = 0;
    // The whole desktop.
    virtual Rect screen_bounds() = 0;
    // Replaces the barriers; an empty list removes them.
    virtual CaptureResult set_edges(const std::vector<EdgeSegment>& edges) = 0;
    // Replaces the grabbed hotkeys ("hotkey_taken" when another client grabbed one; the others stay).
    virtual CaptureResult grab_hotkeys(const std::vector<HotkeyGrab>& keys) = 0;
    // Idempotent; releases the hold. Also done when the capture is dropped. Never call it from the
    // sink (the capture's own thread).
    virtual void stop() = 0;
};

// One capture at a time in the process, on a display connection and thread ("kvm-capture") of its
// own. Errors: "capture_busy", "wayland_unsupported", "no_display", "xinput2_missing" (XInput 2.3 is
// needed for barriers), "xfixes_missing", "capture thread" (the thread did not report within 5 s).
std::expected<std::unique_ptr<InputCapture>, std::string> input_capture_start(InputCaptureMode mode,
                                                                              std::shared_ptr<InputCaptureSink> sink);

}  // namespace velorn::platform::input
