#include "app/src/kvm/input_wiring.hpp"

#include <algorithm>
#include <mutex>

#include "app/src/confirm/broker.hpp"
#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/layout_commands.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/hotkey/binds.hpp"
#include "core/src/kvm/monitors/local_monitors.hpp"
#include "platform/include/input/desktop_state.hpp"
#include "platform/include/input/input_capture.hpp"
#include "platform/include/screen/display_watch.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};
namespace ctl = core::kvm::ctl;
namespace pin = platform::input;

// Each event is decided by the controller's router on the capture's thread. The controller's state is
// held weakly: that state holds the capture.
class RouterSink final : public pin::InputCaptureSink {
public:
    RouterSink(std::weak_ptr<ctl::CtlShared> shared, ctl::CtlPost post)
        : m_shared(std::move(shared)), m_post(std::move(post)) {
        // Each event's router takes a copy of this one: a pointer, held inline, so no event allocates.
        if (m_post) m_route_post = [this](ctl::KvmEvent e) { return m_post(std::move(e)); };
    }
    RouterSink(const RouterSink&) = delete;
    RouterSink& operator=(const RouterSink&) = delete;

    bool on_key(std::uint16_t usage, bool down) override {
        auto s = m_shared.lock();
        return s && ctl::CaptureRouter(s, m_route_post, SystemClock::instance()).key(usage, down);
    }

    bool on_pointer(const pin::PointerEvent& event) override {
        auto s = m_shared.lock();
        if (!s) return false;
        ctl::PointerEvent e;
        if (const auto* m = std::get_if<pin::PointerMove>(&event)) {
            e.kind = ctl::PointerEvent::Kind::motion;
            e.x = m->x;
            e.y = m->y;
            e.dx = m->dx;
            e.dy = m->dy;
        } else if (const auto* b = std::get_if<pin::PointerButton>(&event)) {
            e.kind = ctl::PointerEvent::Kind::button;
            e.button = b->button;
            e.down = b->down;
        } else if (const auto* w = std::get_if<pin::PointerWheel>(&event)) {
            e.kind = ctl::PointerEvent::Kind::wheel;
            e.dx = w->h;
            e.dy = w->v;
        }
        return ctl::CaptureRouter(s, m_route_post, SystemClock::instance()).pointer(e);
    }

    void on_error(const std::string& text) override {
        if (!m_post) return;
        if (text == pin::k_capture_grab_lost) {
            // Keys now land in local windows: from the next one on nothing goes to the peer, before the
            // controller hears of the loss.
            if (auto s = m_shared.lock()) {
                std::lock_guard lock(s->route.mutex);
                ctl::route_reset(s->route.state);
            }
            m_post(ctl::ev::GrabLost{});
        } else {
            m_post(ctl::ev::CaptureError{text});
        }
    }

private:
    std::weak_ptr<ctl::CtlShared> m_shared;
    ctl::CtlPost m_post;
    ctl::CtlPost m_route_post;  // forwards to m_post; empty when it is
};

// The X11 capture as the controller drives it. The hold takes both grabs and hides the pointer at once;
// the controller always follows `grab(false)` with `park(false, where)`, so the hold is let go there and
// the pointer comes back where the controller asks.
class X11CapturePort final : public ctl::CapturePort {
public:
    explicit X11CapturePort(std::unique_ptr<pin::InputCapture> capture) : m_capture(std::move(capture)) {}

    std::expected<void, std::string> park(bool hide, std::optional<core::kvm::input::Point> restore_to) override {
        if (!hide) (void)m_capture->hold_keyboard(false);  // the way back gives everything back
        if (hide || !m_capture->held()) return {};
        std::optional<pin::HoldPoint> at;
        if (restore_to) at = pin::HoldPoint{restore_to->x, restore_to->y};
        return m_capture->hold_pointer(false, at);
    }

    ctl::DesktopRect desktop_bounds() override {
        const auto r = m_capture->screen_bounds();
        return {r.x, r.y, std::max(r.w, 1), std::max(r.h, 1)};
    }

    void stop() override { m_capture->stop(); }

    void zones(std::vector<ctl::CaptureZone> zones) override {
        // A barrier lies on the outer line of the zone's border strip.
        std::vector<pin::EdgeSegment> edges;
        for (const auto& z : zones) {
            switch (z.side) {
                case 0: edges.push_back({z.x, z.y, z.x, z.y + z.h}); break;
                case 1: edges.push_back({z.x + 1, z.y, z.x + 1, z.y + z.h}); break;
                case 2: edges.push_back({z.x, z.y, z.x + z.w, z.y}); break;
                default: edges.push_back({z.x, z.y + 1, z.x + z.w, z.y + 1}); break;
            }
        }
        if (auto r = m_capture->set_edges(edges); !r) k_log.warn("kvm: kenar engelleri kurulamadı: {}", r.error());
    }

    std::expected<void, std::string> grab(bool on) override {
        if (!on) return {};  // let go by park(false, ...)
        return m_capture->hold_pointer(true, std::nullopt);
    }

    void hotkeys(std::vector<std::pair<std::uint16_t, std::uint8_t>> keys) override {
        std::vector<pin::HotkeyGrab> grabs;
        grabs.reserve(keys.size());
        for (const auto& [usage, mods] : keys) grabs.push_back({usage, mods});
        if (auto r = m_capture->grab_hotkeys(grabs); !r) k_log.warn("kvm: kısayol tuşları alınamadı: {}", r.error());
    }

    // The keyboard alone: the pointer keeps moving over the view window.
    std::expected<void, std::string> view_grab(bool on) override { return m_capture->hold_keyboard(on); }

private:
    std::unique_ptr<pin::InputCapture> m_capture;
};

// The display watcher lives as long as the process; it reaches the running controller through here.
struct DisplaySlot {
    std::mutex mutex;
    std::function<void()> changed;
};

DisplaySlot& display_slot() {
    static DisplaySlot slot;
    return slot;
}

void display_watch_set(std::function<void()> changed) {
    auto& slot = display_slot();
    {
        std::lock_guard lock(slot.mutex);
        slot.changed = std::move(changed);
    }
    auto started = platform::screen::display_watch_start([] {
        std::function<void()> fn;
        {
            std::lock_guard lock(display_slot().mutex);
            fn = display_slot().changed;
        }
        if (fn) fn();
    });
    if (!started && started.error() != "already_watching")
        k_log.info("kvm: ekran değişiklikleri izlenmiyor: {}", started.error());
}

}  // namespace

std::expected<std::shared_ptr<ctl::CapturePort>, std::string> kvm_capture_open(
    int mode, const std::shared_ptr<ctl::CtlShared>& shared, ctl::CtlPost post) {
    const auto m = mode == ctl::k_capture_watch ? pin::InputCaptureMode::KeyWatch : pin::InputCaptureMode::Full;
    auto started = pin::input_capture_start(m, std::make_shared<RouterSink>(shared, std::move(post)));
    if (!started) return std::unexpected(started.error());
    auto port = std::make_shared<X11CapturePort>(std::move(*started));
    if (m == pin::InputCaptureMode::Full) {
        // The chords of the bindings the controller keeps; it hands over new ones when they change.
        std::vector<ctl::HotkeyBinding> bindings;
        {
            std::lock_guard lock(shared->route.mutex);
            bindings = shared->route.state.bindings;
        }
        port->hotkeys(ctl::hotkey::kvm_hotkey_grabs(bindings));
    }
    return port;
}

void kvm_input_start(lib::App& app) {
    auto kvm = app.states().get<KvmShared>();
    if (!kvm) return;

    std::shared_ptr<core::kvm::monitors::LocalMonitorSource> monitors =
        core::kvm::monitors::screen_monitor_source(platform::screen::linux_screen_system());
    KvmInputHooks input = kvm->input_hooks();
    input.local_monitors = [monitors] { return monitors->local_monitors(); };
    input.desktop_bounds = [monitors] {
        const auto list = monitors->local_monitors();
        if (list.empty()) return core::kvm::session::DesktopBounds{};
        std::int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        for (const auto& m : list) {
            x0 = std::min<std::int64_t>(x0, m.x);
            y0 = std::min<std::int64_t>(y0, m.y);
            x1 = std::max<std::int64_t>(x1, std::int64_t{m.x} + m.w);
            y1 = std::max<std::int64_t>(y1, std::int64_t{m.y} + m.h);
        }
        return core::kvm::session::DesktopBounds{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                        static_cast<std::int32_t>(std::min<std::int64_t>(x1 - x0, INT32_MAX)),
                                        static_cast<std::int32_t>(std::min<std::int64_t>(y1 - y0, INT32_MAX))};
    };
    input.layout_load = kvm_layout_loader(kvm->dir());
    kvm->set_input_hooks(std::move(input));

    pin::DesktopStateOptions desktop_options;
    desktop_options.open_dialogs = [] { return confirm::open_dialog_count(); };
    std::shared_ptr<pin::DesktopState> desktop = pin::linux_desktop_state(std::move(desktop_options));
    KvmCapturePorts ports;
    ports.routed_capture_start = kvm_capture_open;
    ports.desktop_state = [desktop] { return desktop->state(); };
    if (!kvm_controller_start(app, std::move(ports))) return;

    if (auto post = kvm_controller_poster(app)) {
        display_watch_set([post] { (void)post(ctl::ev::DisplayChanged{}); });
    }
}

}  // namespace velorn::app::kvm
