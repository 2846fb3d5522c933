#pragma once
// Hearing that the arrangement of this computer's displays changed (a monitor added, removed, moved
// or resized). One watcher per process, for the life of the process, on a thread and display
// connection of its own ("kvm-displays"); it passes every change notice of the display server on,
// unfiltered (the owner coalesces bursts).

#include <expected>
#include <functional>
#include <string>

namespace velorn::platform::screen {

// Called on the watcher's thread; must return at once.
using DisplayChanged = std::function<void()>;

// Starts the watcher. Errors: "already_watching" (a watcher runs; the new callback is dropped),
// "no_display", "x11_no_randr", "thread_failed". On Wayland without an X display: "no_display".
std::expected<void, std::string> display_watch_start(DisplayChanged on_change);

}  // namespace velorn::platform::screen
