#include "platform/linux/screen/x11_connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>
#include <map>
#include "platform/linux/x11_display_open.hpp"

namespace velorn::platform::screen {
namespace {

XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_handler_once;
thread_local X11Connection* t_trap = nullptr;

// The connections of this file: their errors and broken connections are theirs to report, never the
// process's end. Counted: a display closing may share its address with one opened meanwhile.
std::mutex g_ours_mutex;
std::map<Display*, int> g_ours;

int x11_connection_io_error(Display* display) {
    {
        std::lock_guard lock(g_ours_mutex);
        if (g_ours.contains(display)) return 0;
    }
    return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

}  // namespace

// The process's error handler sees every connection's errors: those of a trapped connection on this
// thread are recorded, other errors of these connections dropped, the rest go to the handler that was
// there before (the desktop toolkit's).
int x11_connection_error(Display* display, XErrorEvent* event) {
    if (t_trap && t_trap->m_display == display) {
        if (!t_trap->m_trapped) t_trap->m_trapped = event->error_code;
        return 0;
    }
    {
        // A request outside checked() that failed: its call answers what it could not get.
        std::lock_guard lock(g_ours_mutex);
        if (g_ours.contains(display)) return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// Called instead of ending the process when the connection breaks; Xlib sends nothing more on it.
// Xlib takes the display's user lock for the thread that met the break and keeps it when this
// returns; released here, so that another thread can still close the display.
void x11_connection_lost(Display* display, void* self) {
    static_cast<X11Connection*>(self)->m_lost = true;
    XUnlockDisplay(display);
}

namespace {

sigset_t x11_pipe_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

X11PipeQuiet::X11PipeQuiet() {
    const sigset_t pipe = x11_pipe_set();
    pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
    sigset_t pending;
    sigemptyset(&pending);
    m_was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

X11PipeQuiet::~X11PipeQuiet() {
    // One that was pending before belongs to someone else (or an outer guard): left as it is.
    if (!m_was_pending && !sigismember(&m_old, SIGPIPE)) {
        const sigset_t pipe = x11_pipe_set();
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
    X11PipeQuiet quiet;
    Display* display = platform::x11_open_display(name.empty() ? nullptr : name.c_str());
    if (!display) return fail("no_display", name.empty() ? "DISPLAY" : name);
    std::call_once(g_handler_once, [] {
        g_previous_handler = XSetErrorHandler(x11_connection_error);
        g_previous_io_handler = XSetIOErrorHandler(x11_connection_io_error);
    });
    {
        std::lock_guard lock(g_ours_mutex);
        ++g_ours[display];
    }
    auto conn = std::unique_ptr<X11Connection>(new X11Connection(display));
    XSetIOErrorExitHandler(display, x11_connection_lost, conn.get());
    return conn;
}

X11Connection::~X11Connection() {
    X11PipeQuiet quiet;  // the close flushes what is still buffered
    // Still counted while it closes, so that its errors stay its own; the lock is not held across the
    // close, which other connections' opens and errors need.
    XCloseDisplay(m_display);
    std::lock_guard lock(g_ours_mutex);
    if (auto it = g_ours.find(m_display); it != g_ours.end() && --it->second == 0) g_ours.erase(it);
}

void X11Connection::begin_trap() {
    m_outer_trap = t_trap;
    m_trapped = 0;
    t_trap = this;
}

int X11Connection::end_trap() {
    if (alive()) XSync(m_display, False);
    t_trap = m_outer_trap;
    return m_lost ? BadImplementation : m_trapped;
}

bool X11Connection::alive() {
    if (m_lost) return false;
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
        char byte;
        if (::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) m_lost = true;
    }
    if (m_lost) {
        // Let Xlib see the end too, so that closing the display sends nothing.
        XEventsQueued(m_display, QueuedAfterReading);
    }
    return !m_lost;
}

}  // namespace velorn::platform::screen
