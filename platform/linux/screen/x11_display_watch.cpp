// The display watcher on X11: RandR change notices (screen, CRTC, output and resource changes) on the
// root window of a connection of its own, read by a thread that lives as long as the process or
// until the display server goes away.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <atomic>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/screen/display_watch.hpp"
#include "platform/linux/screen/x11_connection.hpp"

namespace velorn::platform::screen {
namespace {

inline constexpr log::Target k_log{"platform::screen::display_watch"};

std::atomic<bool> g_watching{false};

void display_watch_run(X11Connection* conn, int event_base, const DisplayChanged& on_change) {
    X11PipeQuiet quiet;  // for the thread's whole life
    k_log.info("kvm: RandR değişiklikleri dinleniyor");
    Display* display = conn->display();
    while (conn->alive()) {
        while (conn->alive() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XRRUpdateConfiguration(&event);
            if (event.type == event_base + RRScreenChangeNotify || event.type == event_base + RRNotify) on_change();
        }
        pollfd p{conn->fd(), POLLIN, 0};
        ::poll(&p, 1, -1);
    }
    k_log.warn("kvm: ekran sunucusu gitti, ekran değişiklikleri artık duyulmuyor");
}

}  // namespace

std::expected<void, std::string> display_watch_start(DisplayChanged on_change) {
    if (g_watching.exchange(true)) return std::unexpected(std::string("already_watching"));
    X11PipeQuiet quiet;
    auto conn = X11Connection::open("");
    if (!conn) {
        g_watching.store(false);
        return std::unexpected(std::string("no_display"));
    }
    Display* display = (*conn)->display();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        g_watching.store(false);
        return std::unexpected(std::string("x11_no_randr"));
    }
    XRRSelectInput(display, (*conn)->root(),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                       RROutputPropertyNotifyMask | RRResourceChangeNotifyMask);
    XSync(display, False);
    auto thread = NamedThread::spawn(
        "kvm-displays", [c = std::shared_ptr<X11Connection>(std::move(*conn)), event_base, on_change = std::move(on_change)] {
            display_watch_run(c.get(), event_base, on_change);
        });
    if (!thread) {
        g_watching.store(false);
        return std::unexpected(std::string("thread_failed"));
    }
    thread->detach();
    return {};
}

}  // namespace velorn::platform::screen
