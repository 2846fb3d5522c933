#pragma once
// Watching the keyboard of the whole desktop. A passive capture sees every key as it goes down and up
// and never takes one from the focused application; one capture runs at a time in a process.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velorn::platform::input {

// What a capture reports to, on the capture's own thread. Answers must come at once (no waiting).
class CaptureSink {
  public:
    virtual ~CaptureSink() = default;
    // A key went down (key repeat reports it down again) or up, as a USB HID usage of the keyboard
    // page. True asks to consume it; a passive capture consumes nothing whatever the answer.
    virtual bool key(std::uint16_t usage, bool down) = 0;
    // A pointer button or wheel event; true asks to consume it.
    virtual bool pointer_event() = 0;
    // The capture stopped working (the display went away); nothing more is reported after it.
    virtual void error(const std::string& text) = 0;
    virtual void pointer_position(int x, int y) = 0;
    // Whether input currently goes to a remote device.
    virtual bool remote_active() = 0;
};

// Stops the capture; the sink hears nothing after stop() returns. Dropping the handle stops it too.
class CaptureHandle {
  public:
    virtual ~CaptureHandle() = default;
    virtual void stop() = 0;
};

enum class CaptureMode : std::uint8_t { Passive };

// Errors: "capture_busy" (another capture runs), "wayland_unsupported" (a Wayland session: other
// programs' keys cannot be seen), "no_display", "xinput2_missing", "thread_failed".
std::expected<std::unique_ptr<CaptureHandle>, std::string> capture_start(CaptureMode mode,
                                                                        std::shared_ptr<CaptureSink> sink);

// The keyboard usages a capture reports by name.
namespace usage {
inline constexpr std::uint16_t F12 = 0x45;
inline constexpr std::uint16_t LeftCtrl = 224, LeftShift = 225, LeftAlt = 226;
inline constexpr std::uint16_t RightCtrl = 228, RightShift = 229, RightAlt = 230;
}  // namespace usage

}  // namespace velorn::platform::input
