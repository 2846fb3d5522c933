#include "platform/linux/x11_display_open.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <mutex>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
// Last: it defines min and max.
#include <X11/Xlibint.h>

namespace velorn::platform {
namespace {

std::mutex g_keeper_mutex;
Display* g_keeper = nullptr;

// The kept display makes no requests after it is set up, so a server that goes away is never
// noticed on it; should Xlib notice, it must not end the process.
void keeper_lost(Display*, void*) {}

void keep_one_open(const char* name) {
    std::lock_guard lock(g_keeper_mutex);
    if (g_keeper) return;
    Display* keeper = XOpenDisplay(name);
    if (!keeper) return;
    XSetIOErrorExitHandler(keeper, keeper_lost, nullptr);
    // Asking for the input extension's version registers this display with the generic-event record.
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(keeper, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 0;
        XIQueryVersion(keeper, &major, &minor);
    }
    g_keeper = keeper;
}

}  // namespace

_XDisplay* x11_open_display(const char* name) {
    if (name && !*name) name = nullptr;
    Display* display = XOpenDisplay(name);
    if (display) keep_one_open(name);
    return display;
}

void x11_close_display(_XDisplay* display) {
    if (!display) return;
    // Marked as closing already, XCloseDisplay frees the display and its connection without requests;
    // the server frees what a gone connection held.
    if (xcb_connection_has_error(XGetXCBConnection(display))) display->flags = display->flags | XlibDisplayClosing;
    XCloseDisplay(display);
}

}  // namespace velorn::platform
