#include "platform/linux/x11_display_open.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/base/thread.hpp"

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

DisplayAnswer x11_display_answer(const char* name, std::chrono::milliseconds limit) {
    struct Attempt {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> opened;
    };
    auto attempt = std::make_shared<Attempt>();
    auto thread = NamedThread::spawn("display-open", [attempt, name = std::string(name ? name : "")] {
        Display* display = x11_open_display(name.c_str());
        if (display) x11_close_display(display);
        {
            std::lock_guard lock(attempt->mutex);
            attempt->opened = display != nullptr;
        }
        attempt->done.notify_all();
    });
    if (!thread) {
        Display* display = x11_open_display(name);
        if (display) x11_close_display(display);
        return display ? DisplayAnswer::answered : DisplayAnswer::refused;
    }
    std::unique_lock lock(attempt->mutex);
    if (!attempt->done.wait_for(lock, limit, [&] { return attempt->opened.has_value(); })) {
        lock.unlock();
        thread->detach();
        return DisplayAnswer::silent;
    }
    const bool opened = *attempt->opened;
    lock.unlock();
    thread->join();
    return opened ? DisplayAnswer::answered : DisplayAnswer::refused;
}

void x11_close_display(_XDisplay* display) {
    if (!display) return;
    // Marked as closing already, XCloseDisplay frees the display and its connection without requests;
    // the server frees what a gone connection held.
    if (xcb_connection_has_error(XGetXCBConnection(display))) display->flags = display->flags | XlibDisplayClosing;
    XCloseDisplay(display);
}

}  // namespace velorn::platform
