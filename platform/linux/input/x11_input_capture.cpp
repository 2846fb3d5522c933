// The input capture on X11: XInput 2 raw events on the root window of a display connection of its
// own (they reach every client that selects them, whoever has the focus or a grab), XFixes pointer
// barriers (XInput 2.3 reports the pushes against them with their motion), passive key grabs for the
// hotkeys and, while holding, active keyboard and pointer grabs on a 1x1 input-only window. One
// thread owns the connection; the handle's operations are carried to it and waited for.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/base/hop_trace.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/base/thread_priority.hpp"
#include "platform/include/input/input_capture.hpp"
#include "platform/include/input/key_code_table.hpp"
#include "platform/linux/screen/x11_connection.hpp"
#include "platform/linux/input/xi2_sources.hpp"

namespace velorn::platform::input {
namespace {

using platform::screen::X11Connection;

std::atomic<bool> g_full_capture{false};

constexpr auto k_start_limit = std::chrono::seconds(5);

std::uint16_t usage_of_keycode(int keycode) {
    const int code = keycode - 8;
    for (const auto& row : k_key_code_table)
        if (row.linux_code == code) return row.usage;
    return 0;
}

int keycode_of_usage(std::uint16_t usage) {
    for (const auto& row : k_key_code_table)
        if (row.usage == usage) return row.linux_code + 8;
    return 0;
}

unsigned x_mods(std::uint8_t mods) {
    unsigned m = 0;
    if (mods & 1) m |= ControlMask;
    if (mods & 2) m |= Mod1Mask;
    if (mods & 4) m |= ShiftMask;
    if (mods & 8) m |= Mod4Mask;
    return m;
}

// The first two valuators of a raw event (x and y motion), 0 when absent.
std::pair<double, double> raw_xy(const XIRawEvent& raw) {
    double v[2] = {0, 0};
    const double* value = raw.raw_values;
    for (int i = 0, found = 0; i < raw.valuators.mask_len * 8 && found < 2; ++i) {
        if (!XIMaskIsSet(raw.valuators.mask, i)) continue;
        if (i < 2) v[i] = *value;
        ++value;
        if (i >= 1) break;
        ++found;
    }
    return {v[0], v[1]};
}

// Shared by the handle and the thread, so that a thread that never reported can be left to end alone.
class X11InputCapture final : public InputCapture {
public:
    X11InputCapture(InputCaptureMode mode, std::shared_ptr<InputCaptureSink> sink) : m_mode(mode), m_sink(std::move(sink)) {}
    ~X11InputCapture() override {
        if (m_wake >= 0) ::close(m_wake);
    }

    // Opens the connection and selects the events on the thread; the answer of the start report.
    std::string setup() {
        auto conn = X11Connection::open("");
        if (!conn) return "no_display";
        m_conn = std::move(*conn);
        Display* d = m_conn->display();
        int event_base = 0, error_base = 0;
        if (!XQueryExtension(d, "XInputExtension", &m_xi_opcode, &event_base, &error_base)) return "xinput2_missing";
        int major = 2, minor = 3;
        if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 3)) return "xinput2_missing";
        int fixes_event = 0, fixes_error = 0;
        if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) return "xfixes_missing";
        int fmajor = 5, fminor = 0;
        XFixesQueryVersion(d, &fmajor, &fminor);
        if (fmajor < 5) return "xfixes_missing";
        // Raw events name the slave device they came from: the list is kept as devices come and go,
        // from before it is first read, so no removal of a device counted as ours is missed.
        unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(hierarchy, XI_HierarchyChanged);
        XIEventMask hmask{XIAllDevices, sizeof(hierarchy), hierarchy};
        XISelectEvents(d, m_conn->root(), &hmask, 1);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        if (m_mode == InputCaptureMode::Full) {
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
            XISetMask(bits, XI_RawMotion);
            XISetMask(bits, XI_BarrierHit);  // a master's event
        }
        m_sources.emplace(d, bits, static_cast<int>(sizeof(bits)));
        XSync(d, False);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        if (m_wake < 0) return "capture thread";
        update_position();
        return {};
    }

    void run(std::promise<std::string> report) {
        screen::X11PipeQuiet quiet;  // the connection lives and closes on this thread
        m_thread_id.store(std::this_thread::get_id());
        std::string error = setup();
        const bool ok = error.empty();
        report.set_value(std::move(error));
        if (!ok) return;
        const int x_fd = m_conn->fd();
        for (;;) {
            while (XPending(m_conn->display()) > 0) {
                XEvent event;
                XNextEvent(m_conn->display(), &event);
                handle(event);
            }
            if (run_jobs()) break;
            // A job's round trips can read events into Xlib's queue; the socket would not show them.
            if (XPending(m_conn->display()) > 0) continue;
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            hop_trace::mark_thread_wake("cap_wake");
            if (fds[1].revents) {
                std::uint64_t n = 0;
                (void)!::read(m_wake, &n, sizeof(n));
            }
            if ((fds[0].revents & (POLLERR | POLLHUP)) || !m_conn->alive()) {
                m_sink->on_error("display_closed");
                break;
            }
        }
        release_hold(std::nullopt);
        release_keyboard();
        remove_barriers();
        ungrab_hotkeys();
        XSync(m_conn->display(), False);
        m_sources.reset();
        m_conn.reset();
        std::lock_guard lock(m_jobs_mutex);
        m_quit = true;
        m_jobs.clear();
    }

    void started(NamedThread thread) { m_thread = std::move(thread); }

    CaptureResult hold_pointer(bool on, std::optional<HoldPoint> restore) override {
        if (m_mode == InputCaptureMode::KeyWatch) return {};
        return call([this, on, restore]() -> CaptureResult {
            if (on) return take_hold();
            release_hold(restore);
            return {};
        });
    }

    bool held() const override { return m_held.load(); }

    CaptureResult hold_keyboard(bool on) override {
        if (m_mode == InputCaptureMode::KeyWatch) return {};
        return call([this, on]() -> CaptureResult {
            Display* d = m_conn->display();
            if (!on) {
                release_keyboard();
                return {};
            }
            if (m_key_window || m_held.load()) return {};
            // The grab sits on a window of its own off the screen: a grab on the root window would keep
            // the raw key events from this client.
            m_key_window = grab_window(-1, -1);
            if (!wait_mapped(m_key_window)) {
                drop_window(m_key_window);
                return std::unexpected(std::string("grab: the keyboard window was not mapped"));
            }
            if (XGrabKeyboard(d, m_key_window, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
                drop_window(m_key_window);
                return std::unexpected(std::string("grab: keyboard"));
            }
            XSync(d, False);
            return {};
        });
    }

    // The root window's size as the server has it now: Xlib's record of the screen keeps the size of
    // the connection's start, and the screen grows and shrinks with the monitors (RandR).
    Rect screen_bounds() override {
        Rect r{0, 0, 1, 1};
        (void)call([&]() -> CaptureResult {
            Display* d = m_conn->display();
            Window root = 0;
            int x = 0, y = 0;
            unsigned w = 0, h = 0, border = 0, depth = 0;
            if (XGetGeometry(d, m_conn->root(), &root, &x, &y, &w, &h, &border, &depth)) {
                r = Rect{0, 0, std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h))};
            } else {
                const int screen = DefaultScreen(d);
                r = Rect{0, 0, std::max(1, DisplayWidth(d, screen)), std::max(1, DisplayHeight(d, screen))};
            }
            return {};
        });
        return r;
    }

    CaptureResult set_edges(const std::vector<EdgeSegment>& edges) override {
        if (m_mode == InputCaptureMode::KeyWatch) return {};
        return call([this, edges]() -> CaptureResult {
            remove_barriers();
            Display* d = m_conn->display();
            for (const auto& e : edges) {
                PointerBarrier b = 0;
                const int err = m_conn->checked([&] {
                    b = XFixesCreatePointerBarrier(d, m_conn->root(), e.x1, e.y1, e.x2, e.y2, 0, 0, nullptr);
                });
                if (err != 0) return std::unexpected(std::string("barrier"));
                m_barriers.push_back({b, e.x1 == e.x2});
            }
            return {};
        });
    }

    CaptureResult grab_hotkeys(const std::vector<HotkeyGrab>& keys) override {
        return call([this, keys]() -> CaptureResult {
            ungrab_hotkeys();
            Display* d = m_conn->display();
            bool taken = false;
            for (const auto& k : keys) {
                const int keycode = keycode_of_usage(k.usage);
                if (keycode == 0) continue;
                const unsigned base = x_mods(k.mods);
                // Num Lock (Mod2) and Caps Lock change the modifier state; each variant is grabbed.
                for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
                    const int err = m_conn->checked([&] {
                        XGrabKey(d, keycode, base | lock, m_conn->root(), True, GrabModeAsync, GrabModeAsync);
                    });
                    if (err != 0) {
                        taken = true;
                        continue;
                    }
                    m_grabs.emplace_back(keycode, base | lock);
                }
            }
            if (taken) return std::unexpected(std::string("hotkey_taken"));
            return {};
        });
    }

    void stop() override {
        std::lock_guard lock(m_stop_mutex);
        if (m_stopped) return;
        m_stopped = true;
        {
            std::lock_guard jobs(m_jobs_mutex);
            m_quit = true;
        }
        wake();
        if (m_thread.joinable()) m_thread.join();
        g_full_capture.store(false);
    }

    // The start report never came: the thread ends by itself once its setup returns.
    void abandon() {
        std::lock_guard lock(m_stop_mutex);
        m_stopped = true;
        {
            std::lock_guard jobs(m_jobs_mutex);
            m_quit = true;
        }
        m_thread.detach();
        g_full_capture.store(false);
    }

private:
    void wake() {
        if (m_wake < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof(one));
    }

    // Runs `job` on the capture thread and waits for it.
    CaptureResult call(std::function<CaptureResult()> job) {
        // Asked from the sink on this thread (the emergency chord gives the pointer back): run now, since
        // queueing it would wait on itself.
        if (std::this_thread::get_id() == m_thread_id.load()) {
            CaptureResult r = job();
            if (m_conn) XSync(m_conn->display(), False);
            return r;
        }
        // The answer comes once the server has handled the job's requests.
        std::packaged_task<CaptureResult()> task([this, job = std::move(job)] {
            CaptureResult r = job();
            if (m_conn) XSync(m_conn->display(), False);
            return r;
        });
        auto answer = task.get_future();
        {
            std::lock_guard lock(m_jobs_mutex);
            if (m_quit) return std::unexpected(std::string("stopped"));
            m_jobs.push_back(std::move(task));
        }
        wake();
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string("stopped"));  // the thread ended before it ran the job
        }
    }

    // True when the thread is to end.
    bool run_jobs() {
        for (;;) {
            std::packaged_task<CaptureResult()> job;
            {
                std::lock_guard lock(m_jobs_mutex);
                if (m_jobs.empty()) return m_quit;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    bool own_injection(int source) { return m_sources->own_injection(source); }

    void update_position() {
        Window root_ret = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(m_conn->display(), m_conn->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
            m_last_x = rx;
            m_last_y = ry;
        }
    }

    void pointer(const PointerEvent& ev) { (void)m_sink->on_pointer(ev); }

    // The server's time of the event (milliseconds of its monotonic clock) and the time it was read.
    static void trace_read(const XIRawEvent& raw) {
        if (!hop_trace::on()) return;
        hop_trace::mark("cap_x", std::int64_t{static_cast<std::int64_t>(raw.time)} * 1'000'000);
        hop_trace::mark("cap_read");
    }

    void handle(XEvent& event) {
        // The hold window taken away (any client may unmap or destroy it) ends both grabs.
        if ((event.type == UnmapNotify || event.type == DestroyNotify) && m_held.load() &&
            event.xany.window == m_hold_window) {
            if (event.type == DestroyNotify) m_hold_window = 0;  // nothing left to destroy
            release_hold(std::nullopt);
            m_sink->on_error(k_capture_grab_lost);
            return;
        }
        if ((event.type == UnmapNotify || event.type == DestroyNotify) && m_key_window &&
            event.xany.window == m_key_window) {
            if (event.type == DestroyNotify) m_key_window = 0;
            release_keyboard();
            m_sink->on_error(k_capture_grab_lost);
            return;
        }
        if (m_sources->note_event(event)) return;
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_xi_opcode) return;
        if (!XGetEventData(m_conn->display(), cookie)) return;
        switch (cookie->evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                if (own_injection(raw->sourceid)) break;
                trace_read(*raw);
                if (const auto usage = usage_of_keycode(raw->detail))
                    (void)m_sink->on_key(usage, cookie->evtype == XI_RawKeyPress);
                break;
            }
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                if (own_injection(raw->sourceid)) break;
                const bool down = cookie->evtype == XI_RawButtonPress;
                switch (raw->detail) {
                    case 1: pointer(PointerButton{1, down}); break;
                    case 2: pointer(PointerButton{3, down}); break;
                    case 3: pointer(PointerButton{2, down}); break;
                    case 8: pointer(PointerButton{4, down}); break;
                    case 9: pointer(PointerButton{5, down}); break;
                    case 4: if (down) pointer(PointerWheel{0, 120}); break;
                    case 5: if (down) pointer(PointerWheel{0, -120}); break;
                    case 6: if (down) pointer(PointerWheel{-120, 0}); break;
                    case 7: if (down) pointer(PointerWheel{120, 0}); break;
                    default: break;
                }
                break;
            }
            case XI_RawMotion: {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                if (own_injection(raw->sourceid)) break;
                trace_read(*raw);
                if (m_held.load()) {
                    const auto [dx, dy] = raw_xy(*raw);
                    if (dx != 0 || dy != 0)
                        pointer(PointerMove{m_hold_x, m_hold_y, static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)});
                    break;
                }
                const int old_x = m_last_x, old_y = m_last_y;
                update_position();
                if (m_last_x != old_x || m_last_y != old_y)
                    pointer(PointerMove{m_last_x, m_last_y, m_last_x - old_x, m_last_y - old_y});
                break;
            }
            case XI_BarrierHit: {
                // Held, the raw motion carries every movement: a push against the edge's barrier (the
                // hold sits on the edge pixel) is that movement again.
                if (m_held.load()) break;
                const auto* hit = static_cast<const XIBarrierEvent*>(cookie->data);
                // A free pointer's movement along the barrier is in its new position (the raw motion
                // above); the hit adds only what the barrier stopped.
                const auto it = std::find_if(m_barriers.begin(), m_barriers.end(),
                                             [&](const Barrier& b) { return b.id == hit->barrier; });
                const bool vertical = it == m_barriers.end() || it->vertical;
                const auto dx = vertical ? static_cast<std::int32_t>(hit->dx) : 0;
                const auto dy = vertical ? 0 : static_cast<std::int32_t>(hit->dy);
                if (dx != 0 || dy != 0)
                    pointer(PointerMove{static_cast<std::int32_t>(hit->root_x), static_cast<std::int32_t>(hit->root_y),
                                        dx, dy});
                break;
            }
            default: break;
        }
        XFreeEventData(m_conn->display(), cookie);
    }

    CaptureResult take_hold() {
        if (m_held.load()) return {};
        Display* d = m_conn->display();
        update_position();
        m_hold_x = m_last_x;
        m_hold_y = m_last_y;
        m_hold_window = grab_window(m_hold_x, m_hold_y);
        if (!wait_mapped(m_hold_window)) {
            drop_hold_window();
            return std::unexpected(std::string("grab: the hold window was not mapped"));
        }
        const int pointer_grab = XGrabPointer(d, m_hold_window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                              GrabModeAsync, GrabModeAsync, m_hold_window, 0L, CurrentTime);
        if (pointer_grab != GrabSuccess) {
            drop_hold_window();
            return std::unexpected(std::string("grab: pointer"));
        }
        if (XGrabKeyboard(d, m_hold_window, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
            XUngrabPointer(d, CurrentTime);
            drop_hold_window();
            return std::unexpected(std::string("grab: keyboard"));
        }
        XFixesHideCursor(d, m_conn->root());
        XSync(d, False);
        m_held.store(true);
        return {};
    }

    // A 1x1 input-only window for a grab, mapped; its unmapping or destruction is reported.
    Window grab_window(int x, int y) {
        Display* d = m_conn->display();
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = StructureNotifyMask;
        const Window w = XCreateWindow(d, m_conn->root(), x, y, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                       CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(d, w);
        return w;
    }

    void drop_window(Window& w) {
        if (w) XDestroyWindow(m_conn->display(), w);
        w = 0;
    }

    // The confinement (and a grab) takes only once the server has the window on screen.
    bool wait_mapped(Window window) {
        Display* d = m_conn->display();
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            XEvent ev;
            if (XCheckTypedWindowEvent(d, window, MapNotify, &ev)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_conn->fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            XEventsQueued(d, QueuedAfterReading);
        }
    }

    void drop_hold_window() { drop_window(m_hold_window); }

    void release_hold(std::optional<HoldPoint> restore) {
        if (!m_conn) return;
        Display* d = m_conn->display();
        if (m_held.exchange(false)) {
            XUngrabKeyboard(d, CurrentTime);
            XUngrabPointer(d, CurrentTime);
            XFixesShowCursor(d, m_conn->root());
            drop_hold_window();
        }
        if (restore) {
            XWarpPointer(d, 0, m_conn->root(), 0, 0, 0, 0, restore->first, restore->second);
            m_last_x = restore->first;
            m_last_y = restore->second;
        }
        XSync(d, False);
    }

    void release_keyboard() {
        if (!m_conn || !m_key_window) return;
        if (!m_held.load()) XUngrabKeyboard(m_conn->display(), CurrentTime);  // the hold keeps its own
        drop_window(m_key_window);
        XSync(m_conn->display(), False);
    }

    void remove_barriers() {
        for (const Barrier& b : m_barriers) XFixesDestroyPointerBarrier(m_conn->display(), b.id);
        m_barriers.clear();
    }

    void ungrab_hotkeys() {
        for (auto [keycode, mods] : m_grabs) XUngrabKey(m_conn->display(), keycode, mods, m_conn->root());
        m_grabs.clear();
    }

    const InputCaptureMode m_mode;
    const std::shared_ptr<InputCaptureSink> m_sink;
    std::unique_ptr<X11Connection> m_conn;
    int m_xi_opcode = 0;
    int m_wake = -1;
    std::optional<XiSources> m_sources;  // the capture thread's, from its setup on
    int m_last_x = 0, m_last_y = 0;
    int m_hold_x = 0, m_hold_y = 0;
    Window m_key_window = 0;  // a view window's keyboard hold: the grab's window (capture thread only)
    std::atomic<bool> m_held{false};
    std::atomic<std::thread::id> m_thread_id{};
    Window m_hold_window = 0;
    struct Barrier {
        PointerBarrier id = 0;
        bool vertical = true;  // blocks motion along x
    };
    std::vector<Barrier> m_barriers;
    std::vector<std::pair<int, unsigned>> m_grabs;

    std::mutex m_jobs_mutex;
    std::deque<std::packaged_task<CaptureResult()>> m_jobs;
    bool m_quit = false;
    std::mutex m_stop_mutex;
    bool m_stopped = false;
    NamedThread m_thread;
};

class CaptureHandle final : public InputCapture {
public:
    explicit CaptureHandle(std::shared_ptr<X11InputCapture> impl) : m_impl(std::move(impl)) {}
    ~CaptureHandle() override { m_impl->stop(); }
    CaptureResult hold_pointer(bool on, std::optional<HoldPoint> restore) override { return m_impl->hold_pointer(on, restore); }
    bool held() const override { return m_impl->held(); }
    CaptureResult hold_keyboard(bool on) override { return m_impl->hold_keyboard(on); }
    Rect screen_bounds() override { return m_impl->screen_bounds(); }
    CaptureResult set_edges(const std::vector<EdgeSegment>& edges) override { return m_impl->set_edges(edges); }
    CaptureResult grab_hotkeys(const std::vector<HotkeyGrab>& keys) override { return m_impl->grab_hotkeys(keys); }
    void stop() override { m_impl->stop(); }

private:
    std::shared_ptr<X11InputCapture> m_impl;
};

}  // namespace

std::expected<std::unique_ptr<InputCapture>, std::string> input_capture_start(InputCaptureMode mode,
                                                                              std::shared_ptr<InputCaptureSink> sink) {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0) return std::unexpected(std::string("wayland_unsupported"));
    if (g_full_capture.exchange(true)) return std::unexpected(std::string("capture_busy"));
    auto capture = std::make_shared<X11InputCapture>(mode, std::move(sink));
    auto report = std::make_shared<std::promise<std::string>>();
    auto reported = report->get_future();
    auto thread = NamedThread::spawn("kvm-capture", [capture, report] {
        (void)prefer_current_thread();
        capture->run(std::move(*report));
    });
    if (!thread) {
        g_full_capture.store(false);
        return std::unexpected(thread.error().text());
    }
    capture->started(std::move(*thread));
    if (reported.wait_for(k_start_limit) != std::future_status::ready) {
        capture->abandon();
        return std::unexpected(std::string("capture thread"));
    }
    if (std::string error = reported.get(); !error.empty()) {
        capture->stop();  // joins the ended thread and frees the slot
        return std::unexpected(std::move(error));
    }
    return std::make_unique<CaptureHandle>(std::move(capture));
}

}  // namespace velorn::platform::input
