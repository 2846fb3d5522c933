#pragma once
// Turning a controlling peer's input into real input of this desktop. One owner (the injection
// thread) calls every operation; an injector is not for concurrent use. Errors are plain texts:
// "unmapped" for a key usage without a code or a button outside 1-5, "inject: " and a text when the
// display refused an event.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorn::platform::input {

// A rectangle in desktop pixels: top-left corner, width and height.
struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

using InjectResult = std::expected<void, std::string>;

class Injector {
  public:
    virtual ~Injector() = default;
    // Press or release the key of this USB HID keyboard usage.
    virtual InjectResult key(std::uint16_t usage, bool down) = 0;
    // Press or release button 1 left, 2 right, 3 middle, 4 first extra, 5 second extra.
    virtual InjectResult button(std::uint8_t button, bool down) = 0;
    // Pointer motion relative to its position; (0, 0) sends nothing.
    virtual InjectResult move_rel(std::int32_t dx, std::int32_t dy) = 0;
    // Puts the pointer on the desktop pixel (x, y), clamped to the desktop.
    virtual InjectResult move_abs(std::int32_t x, std::int32_t y) = 0;
    // Horizontal and vertical wheel in units of 120 per notch (positive: right, away from the user).
    virtual InjectResult wheel(std::int32_t h, std::int32_t v) = 0;
    virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() = 0;
    // Without waiting for the display: true when the pointer surely lies where `clear` holds, judged
    // from the position the display last reported and every point the motions injected since lead
    // through. False means: ask cursor_pos.
    virtual bool cursor_surely(const std::function<bool(std::int32_t, std::int32_t)>& /*clear*/) { return false; }
    // Without waiting for the display: where the motions injected since its last answer put the
    // pointer, once the display has shown that it moves the pointer exactly as told (an answer agreed
    // with the relative motion before it) and no answer has disagreed since. None means: ask cursor_pos.
    virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_known() { return std::nullopt; }
    // A pause in the input: the injector may refresh what it knows of the pointer.
    virtual void idle() {}
    // The whole desktop; never empty.
    virtual Rect desktop_rect() = 0;
    // True when the platform repeats a held key by itself.
    virtual bool handles_repeat() const { return false; }
    // The injector's own monitor list; empty means the controller's list is used.
    virtual std::vector<Rect> monitors() { return {}; }
    virtual void monitors_changed(const std::vector<Rect>& /*monitors*/) {}
    // Releases every key and button this injector pressed and has not released. Also done when the
    // injector is destroyed.
    virtual void release_all() = 0;
};

// The X11 injector (XTest) on its own display connection. Errors: "no_display", "xtest_missing".
std::expected<std::unique_ptr<Injector>, std::string> xtest_injector_open();

// Whether this process may write /dev/uinput.
bool uinput_writable();
// Whether a display's input device of this name is one a uinput injector of this process made and
// still holds (the display may add a word to the device's name: "Velorn KVM input XTEST keyboard").
// Captures report nothing of such a device: a peer's injected input is never taken as typed here.
bool uinput_own_device(std::string_view display_name);
// The uinput injector: a keyboard-and-pointer device and an absolute pointer over `desktop`. Errors:
// "uinput_unavailable" when /dev/uinput is not writable, "inject: uinput: " and the system's text.
std::expected<std::unique_ptr<Injector>, std::string> uinput_injector_open(Rect desktop);
// The settings' choice: uinput when asked for and writable, else XTest.
std::expected<std::unique_ptr<Injector>, std::string> injector_open(bool prefer_uinput, Rect desktop);

}  // namespace velorn::platform::input
