#pragma once
// Holding this computer's pointer while it controls another one: the pointer is kept on one pixel and
// hidden, and the keyboard and pointer are taken from every other application, so local motion and
// keys go only to whoever captures them for the peer. On X11 the grabs are dropped by the server when
// the process dies, so nothing stays held after a crash.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velorn::platform::input {

using HoldPoint = std::pair<std::int32_t, std::int32_t>;

// Calls are serialised inside; any thread may call.
class PointerHold {
  public:
    virtual ~PointerHold() = default;
    // Holds the pointer where it is (the screen's centre when it cannot be read) and hides it. Holding
    // again keeps the first hold. Errors: "grab: " and the reason when the pointer or keyboard is
    // taken by another client or cannot be confined.
    virtual std::expected<void, std::string> hold() = 0;
    // Lets the pointer go and shows it again, then moves it to `restore` when given. Without a hold
    // it does nothing but the move.
    virtual std::expected<void, std::string> release(std::optional<HoldPoint> restore) = 0;
    virtual std::optional<HoldPoint> held_at() const = 0;
};

// On its own display connection. Errors: "no_display", "xfixes_missing".
std::expected<std::unique_ptr<PointerHold>, std::string> x11_pointer_hold_open();

}  // namespace velorn::platform::input
