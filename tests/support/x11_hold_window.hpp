#pragma once
// Another client's view of the display: unmaps the keyboard hold's window of the capture (off the
// screen, mapped, input only), as any client may. Returns how many such windows it unmapped.

#include <X11/Xlib.h>

#include "platform/linux/x11_display_open.hpp"

namespace velorn::test {

inline int x11_unmap_keyboard_hold_window() {
    Display* other = platform::x11_open_display(nullptr);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    int unmapped = 0;
    if (XQueryTree(other, DefaultRootWindow(other), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(other, children[i], &a)) continue;
            if (a.map_state == IsViewable && a.c_class == InputOnly && a.override_redirect && a.x + a.width <= 0) {
                XUnmapWindow(other, children[i]);
                ++unmapped;
            }
        }
    }
    if (children) XFree(children);
    XSync(other, False);
    XCloseDisplay(other);
    return unmapped;
}

}  // namespace velorn::test
