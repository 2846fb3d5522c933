// The passive keyboard capture on X11: XInput2 raw key events selected on the root window of a
// display connection of its own. Raw events go to every client that selects them, whoever has the
// focus or a grab, and selecting them takes nothing away from anyone.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/base/thread.hpp"
#include "platform/include/input/key_capture.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "platform/linux/input/xi2_sources.hpp"

namespace velorn::platform::input {
namespace {

std::atomic<bool> g_capture_running{false};

// The HID usage of the key's unshifted symbol; 0 for keys the map does not know.
std::uint16_t usage_of(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint16_t>(0x04 + (sym - XK_a));
    if (sym >= XK_1 && sym <= XK_9) return static_cast<std::uint16_t>(0x1e + (sym - XK_1));
    if (sym >= XK_F1 && sym <= XK_F12) return static_cast<std::uint16_t>(0x3a + (sym - XK_F1));
    switch (sym) {
        case XK_0: return 0x27;
        case XK_Return: return 0x28;
        case XK_Escape: return 0x29;
        case XK_BackSpace: return 0x2a;
        case XK_Tab: return 0x2b;
        case XK_space: return 0x2c;
        case XK_Control_L: return usage::LeftCtrl;
        case XK_Shift_L: return usage::LeftShift;
        case XK_Alt_L: case XK_Meta_L: return usage::LeftAlt;
        case XK_Control_R: return usage::RightCtrl;
        case XK_Shift_R: return usage::RightShift;
        case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return usage::RightAlt;
        default: return 0;
    }
}

class XiCapture final : public CaptureHandle {
  public:
    XiCapture(Display* display, int opcode, int wake, std::shared_ptr<CaptureSink> sink,
              std::unique_ptr<XiSources> sources)
        : m_display(display), m_opcode(opcode), m_wake(wake), m_sink(std::move(sink)),
          m_sources(std::move(sources)) {}
    ~XiCapture() override { stop(); }

    void start(NamedThread thread) { m_thread = std::move(thread); }

    void stop() override {
        std::lock_guard lock(m_stop_mutex);
        if (m_stopped) return;
        m_stopped = true;
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof(one));
        if (m_thread.joinable()) m_thread.join();
        m_sources.reset();
        XCloseDisplay(m_display);
        ::close(m_wake);
        g_capture_running.store(false);
    }

    void run() {
        const int x_fd = ConnectionNumber(m_display);
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                handle(event);
            }
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                m_sink->error("display_closed");
                return;
            }
        }
    }

  private:
    void handle(XEvent& event) {
        if (m_sources->note_event(event)) return;
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_opcode || !XGetEventData(m_display, cookie))
            return;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            // A peer's keys through this process's injectors are not typed here: they neither make
            // the chord nor let go of a key the user holds.
            if (m_sources->own_injection(raw->sourceid)) {
                XFreeEventData(m_display, cookie);
                return;
            }
            const KeySym sym = XkbKeycodeToKeysym(m_display, static_cast<KeyCode>(raw->detail), 0, 0);
            if (const auto usage = usage_of(sym)) (void)m_sink->key(usage, cookie->evtype == XI_RawKeyPress);
        }
        XFreeEventData(m_display, cookie);
    }

    Display* const m_display;
    const int m_opcode;
    const int m_wake;
    const std::shared_ptr<CaptureSink> m_sink;
    std::mutex m_stop_mutex;
    bool m_stopped = false;
    NamedThread m_thread;
    std::unique_ptr<XiSources> m_sources;  // the capture thread's, once it runs
};

}  // namespace

std::expected<std::unique_ptr<CaptureHandle>, std::string> capture_start(CaptureMode,
                                                                        std::shared_ptr<CaptureSink> sink) {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0) return std::unexpected(std::string("wayland_unsupported"));
    if (g_capture_running.exchange(true)) return std::unexpected(std::string("capture_busy"));
    auto release = [](std::string error) {
        g_capture_running.store(false);
        return std::unexpected(std::move(error));
    };
    Display* display = platform::x11_open_display(nullptr);
    if (!display) return release("no_display");
    int opcode = 0, first_event = 0, first_error = 0;
    // 2.1 and later deliver raw events whatever grab is active.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) ||
        XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) {
        XCloseDisplay(display);
        return release("xinput2_missing");
    }
    // Raw events name the device they came from: the list is kept as devices come and go, from
    // before it is first read.
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask hmask{XIAllDevices, sizeof(hierarchy), hierarchy};
    XISelectEvents(display, DefaultRootWindow(display), &hmask, 1);
    // Known to XTest injectors as its keys are selected: one closing from now on sends this capture
    // its marker, and one closed before has no event of its own left to come here.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    auto sources = std::make_unique<XiSources>(display, bits, static_cast<int>(sizeof(bits)));
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        sources.reset();
        XCloseDisplay(display);
        return release("thread_failed");
    }
    auto capture = std::make_unique<XiCapture>(display, opcode, wake, std::move(sink), std::move(sources));
    auto thread = NamedThread::spawn("key-capture", [raw = capture.get()] { raw->run(); });
    if (!thread) {
        capture.reset();  // closes the display and frees the slot
        return std::unexpected(std::string("thread_failed"));
    }
    capture->start(std::move(*thread));
    return capture;
}

}  // namespace velorn::platform::input
