#pragma once
// The monitors of an X display as RandR 1.5 lists them, with ids from their outputs' EDID.

#include <X11/Xlib.h>

#include <vector>

#include "platform/include/screen/screen_capture.hpp"

namespace velorn::platform::screen {

// The active monitors of the display's default screen, in the server's order, one of them primary.
std::vector<CaptureMonitor> x11_list_monitors(Display* display);

}  // namespace velorn::platform::screen
