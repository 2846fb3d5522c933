#pragma once
// A display connection of the screen capture's own, used by one thread and closed on any. X protocol
// errors of its requests are caught and returned instead of ending the process, and a display server
// that goes away is noticed before Xlib writes to it.

#include <X11/Xlib.h>

#include <csignal>
#include <memory>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::platform::screen {

// While one lives, a write to a display server that went away fails (EPIPE) on this thread instead of
// raising SIGPIPE, whose default ends the process: alive() cannot rule out a server that goes right
// after it looked. A SIGPIPE raised meanwhile is taken back before the thread's mask is restored.
class X11PipeQuiet {
public:
    X11PipeQuiet();
    ~X11PipeQuiet();
    X11PipeQuiet(const X11PipeQuiet&) = delete;
    X11PipeQuiet& operator=(const X11PipeQuiet&) = delete;

private:
    sigset_t m_old;
    bool m_was_pending = false;
};

class X11Connection {
public:
    // "no_display" when nothing answers at `name` (empty: $DISPLAY).
    static Result<std::unique_ptr<X11Connection>> open(const std::string& name);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return m_display; }
    Window root() const { return DefaultRootWindow(m_display); }
    int fd() const { return ConnectionNumber(m_display); }

    // Runs the requests `body` sends, waits for the server to have handled them and answers the
    // first X error among them (0 for none). Only on the connection's thread.
    template <class F>
    int checked(F&& body) {
        begin_trap();
        body();
        return end_trap();
    }

    // False once the server closed the connection; after that no request is sent.
    bool alive();

private:
    explicit X11Connection(Display* display) : m_display(display) {}
    void begin_trap();
    int end_trap();

    Display* m_display;
    bool m_lost = false;
    int m_trapped = 0;
    X11Connection* m_outer_trap = nullptr;
    friend int x11_connection_error(Display*, XErrorEvent*);
    friend void x11_connection_lost(Display*, void*);
};

}  // namespace velorn::platform::screen
