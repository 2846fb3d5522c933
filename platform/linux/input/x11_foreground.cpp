// The active window through _NET_ACTIVE_WINDOW: read from the root window, requested with the
// client message a pager sends (source 2), so focus-stealing prevention lets it through.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>

#include "platform/include/foreground_window.hpp"
#include "platform/linux/x11_display_open.hpp"

namespace velorn::platform {
namespace {

// One connection for the process, opened on first use; Xlib calls on it are serialised here.
std::mutex g_fg_mutex;
Display* g_fg_display = nullptr;
bool g_fg_tried = false;

Display* fg_display() {
    if (!g_fg_tried) {
        g_fg_tried = true;
        g_fg_display = platform::x11_open_display(nullptr);
    }
    return g_fg_display;
}

int fg_ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<unsigned long> foreground_window_get() {
    std::lock_guard lock(g_fg_mutex);
    Display* d = fg_display();
    if (!d) return std::nullopt;
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1 && format == 32) {
        const unsigned long w = *reinterpret_cast<unsigned long*>(data);
        if (w != 0) out = w;
    }
    if (data) XFree(data);
    return out;
}

bool foreground_window_restore(unsigned long window) {
    std::lock_guard lock(g_fg_mutex);
    Display* d = fg_display();
    if (!d) return false;
    auto previous = XSetErrorHandler(fg_ignore_errors);
    XWindowAttributes attrs{};
    const bool exists = XGetWindowAttributes(d, window, &attrs) != 0;
    if (exists) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(d);
    }
    XSync(d, False);
    XSetErrorHandler(previous);
    return exists;
}

}  // namespace velorn::platform
