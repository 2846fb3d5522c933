// The X11 pointer hold: a 1x1 input-only window at the hold point, an active pointer grab confined to
// it and a keyboard grab, and the cursor hidden through XFixes (once per hold: hides nest per client).

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/include/input/pointer_hold.hpp"
#include "platform/linux/x11_display_open.hpp"

namespace velorn::platform::input {
namespace {

const char* hold_grab_text(int status) {
    switch (status) {
        case AlreadyGrabbed: return "grab: already grabbed by another client";
        case GrabInvalidTime: return "grab: invalid time";
        case GrabNotViewable: return "grab: window not viewable";
        case GrabFrozen: return "grab: frozen by another grab";
        default: return "grab: refused";
    }
}

class X11PointerHold final : public PointerHold {
  public:
    explicit X11PointerHold(::Display* display) : m_display(display) {}
    X11PointerHold(const X11PointerHold&) = delete;
    X11PointerHold& operator=(const X11PointerHold&) = delete;
    ~X11PointerHold() override {
        (void)release(std::nullopt);
        XCloseDisplay(m_display);
    }

    std::expected<void, std::string> hold() override {
        std::lock_guard lock(m_mutex);
        if (m_window) return {};
        const ::Window root = DefaultRootWindow(m_display);
        ::Window r = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(m_display, root, &r, &child, &x, &y, &wx, &wy, &mask)) {
            const int screen = DefaultScreen(m_display);
            x = std::max(DisplayWidth(m_display, screen), 1) / 2;
            y = std::max(DisplayHeight(m_display, screen), 1) / 2;
        }
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = StructureNotifyMask;
        const ::Window window = XCreateWindow(m_display, root, x, y, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                              CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(m_display, window);
        if (!wait_mapped(window)) {
            XDestroyWindow(m_display, window);
            XSync(m_display, False);
            return std::unexpected("grab: the hold window was not mapped");
        }
        const int pointer = XGrabPointer(m_display, window, False, 0, GrabModeAsync, GrabModeAsync, window, 0L, CurrentTime);
        if (pointer != GrabSuccess) {
            XDestroyWindow(m_display, window);
            XSync(m_display, False);
            return std::unexpected(hold_grab_text(pointer));
        }
        const int keyboard = XGrabKeyboard(m_display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (keyboard != GrabSuccess) {
            XUngrabPointer(m_display, CurrentTime);
            XDestroyWindow(m_display, window);
            XSync(m_display, False);
            return std::unexpected(hold_grab_text(keyboard));
        }
        XFixesHideCursor(m_display, root);
        XSync(m_display, False);
        m_window = window;
        m_point = HoldPoint{x, y};
        return {};
    }

    std::expected<void, std::string> release(std::optional<HoldPoint> restore) override {
        std::lock_guard lock(m_mutex);
        if (m_window) {
            XUngrabKeyboard(m_display, CurrentTime);
            XUngrabPointer(m_display, CurrentTime);
            XFixesShowCursor(m_display, DefaultRootWindow(m_display));
            XDestroyWindow(m_display, m_window);
            m_window = 0;
            m_point.reset();
        }
        if (restore) XWarpPointer(m_display, 0L, DefaultRootWindow(m_display), 0, 0, 0, 0, restore->first, restore->second);
        XSync(m_display, False);
        return {};
    }

    std::optional<HoldPoint> held_at() const override {
        std::lock_guard lock(m_mutex);
        return m_point;
    }

  private:
    // Waits (at most 5 s) for the window's MapNotify: a grab needs a viewable window.
    bool wait_mapped(::Window window) {
        XFlush(m_display);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            XEvent ev;
            if (XCheckTypedWindowEvent(m_display, window, MapNotify, &ev)) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(m_display), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
            XEventsQueued(m_display, QueuedAfterReading);
        }
    }

    ::Display* const m_display;
    mutable std::mutex m_mutex;
    ::Window m_window = 0;
    std::optional<HoldPoint> m_point;
};

}  // namespace

std::expected<std::unique_ptr<PointerHold>, std::string> x11_pointer_hold_open() {
    ::Display* display = platform::x11_open_display(nullptr);
    if (!display) return std::unexpected("no_display");
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) {
        XCloseDisplay(display);
        return std::unexpected("xfixes_missing");
    }
    int major = 4, minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    return std::make_unique<X11PointerHold>(display);
}

}  // namespace velorn::platform::input
