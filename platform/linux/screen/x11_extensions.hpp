#pragma once
// The X extensions screen capture needs, and the event numbers they were given on a display.

#include <X11/Xlib.h>

#include "core/src/base/error.hpp"

namespace velorn::platform::screen {

struct X11ScreenExtensions {
    int damage_event = 0;  // DAMAGE's first event
    int fixes_event = 0;   // XFIXES's first event
    int randr_event = 0;   // RandR's first event
};

// "x11_no_shm", "x11_no_damage", "x11_no_fixes" (version 2 for pointer image changes) or
// "x11_no_randr" (version 1.5 for monitors).
Result<X11ScreenExtensions> x11_screen_extensions(Display* display);

}  // namespace velorn::platform::screen
