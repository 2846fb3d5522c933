#pragma once
// Asking a process's top-level windows to close, as the user's close button would.

#include <cstdint>

namespace velorn::platform {

// Sends the close request to every top-level window on the X display whose _NET_WM_PID is `pid`:
// through the window manager (_NET_CLOSE_WINDOW) when one keeps a client list, else to the window
// itself (WM_DELETE_WINDOW) when it takes that request. Returns how many windows were asked; 0 without
// a display or a window. Blocking (one round trip per window).
std::size_t ask_windows_to_close(std::uint32_t pid);

}  // namespace velorn::platform
