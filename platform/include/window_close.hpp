#pragma once
// Asking a process's top-level windows to close, as the user's close button would.

#include <cstddef>
#include <cstdint>

namespace velorn::platform {

// Asks the window manager of the X display in DISPLAY to close every window it lists (_NET_CLIENT_LIST)
// whose _NET_WM_PID is `pid` (_NET_CLOSE_WINDOW). Returns how many windows were asked; 0 without a
// display, without a window manager that lists its windows, or without such a window. Blocking (a few
// round trips to the display).
std::size_t ask_windows_to_close(std::uint32_t pid);

}  // namespace velorn::platform
