#pragma once
// The window that has the keyboard focus on the desktop, read and asked for again: on X11 through the
// window manager's _NET_ACTIVE_WINDOW. Without an X display there is none and nothing is restored.

#include <optional>

namespace velorn::platform {

// The active window's id, or none (no display, no window manager that says).
std::optional<unsigned long> foreground_window_get();
// Asks the window manager to activate the window when it still exists; false when it is gone or
// there is no display.
bool foreground_window_restore(unsigned long window);

}  // namespace velorn::platform
