#include "core/src/kvm/ctl/router.hpp"

#include <algorithm>

#include "core/src/base/hop_trace.hpp"
#include "core/src/kvm/inject/edge_geometry.hpp"

namespace velorn::core::kvm::ctl {
namespace {

namespace in = kvm::input;

bool is_modifier(std::uint16_t usage) { return usage >= 224 && usage <= 231; }

}  // namespace

void kvm_emergency_local(CtlShared& shared, const Clock& clock) {
    PlaneSender channel;
    {
        std::lock_guard lock(shared.channel_mutex);
        channel = std::move(shared.channel);
        shared.channel = nullptr;
    }
    if (channel) {
        (void)channel(PlaneBatch{{in::ReleaseAll{1}}});
        (void)channel(PlaneClose{1});
    }
    {
        std::lock_guard lock(shared.route.mutex);
        route_reset(shared.route.state);
        shared.route.state.paused_until = clock.now() + std::chrono::seconds(30);
    }
    if (auto cap = shared.capture_ref()) (void)cap->park(false, std::nullopt);
}

CaptureRouter::CaptureRouter(std::shared_ptr<CtlShared> shared, CtlPost post, const Clock& clock)
    : m_shared(std::move(shared)), m_post(std::move(post)), m_clock(clock) {}

bool CaptureRouter::key(std::uint16_t usage, bool down) {
    Pending pending;
    bool consumed = false;
    {
        std::lock_guard lock(m_shared->route.mutex);
        RouteState& r = m_shared->route.state;
        r.last_input = m_clock.now();
        if (usage >= k_key_slots) {
            // Outside the keyboard table: forwarded while driving, else left alone.
            consumed = r.target.has_value();
            if (consumed)
                pending.push(
                    {Action::Kind::send, in::Key{7, usage, down ? in::k_key_down : std::uint8_t{0}}});
        } else if (down) {
            KeyRoute& route = r.key_routes[usage];
            const bool repeat = r.keys_down.test(usage);
            r.keys_down.set(usage);
            if (repeat) {
                switch (route) {
                    case KeyRoute::remote:
                        pending.push({Action::Kind::send,
                                      in::Key{7, usage,
                                              static_cast<std::uint8_t>(in::k_key_down | in::k_key_repeat)}});
                        consumed = true;
                        break;
                    case KeyRoute::local:
                        consumed = false;
                        break;
                    default:
                        consumed = true;
                        break;
                }
            } else {
                const std::uint8_t mods = route_mods(r);
                if (usage == k_usage_f12 && (mods & 7) == 7) {
                    route = KeyRoute::swallowed;
                    pending.push({Action::Kind::emergency, {}});
                    consumed = true;
                } else {
                    const HotkeyBinding* hit = nullptr;
                    if (!is_modifier(usage)) {
                        for (const auto& b : r.bindings) {
                            if (b.usage == usage && b.mods == mods && (!b.driving_only || r.target)) {
                                hit = &b;
                                break;
                            }
                        }
                    }
                    if (hit) {
                        route = KeyRoute::swallowed;
                        Action a{Action::Kind::hotkey, {}};
                        a.binding = *hit;
                        pending.push(std::move(a));
                        consumed = true;
                    } else if (r.target) {
                        route = KeyRoute::remote;
                        pending.push({Action::Kind::send, in::Key{7, usage, in::k_key_down}});
                        consumed = true;
                    } else {
                        route = KeyRoute::local;
                        consumed = false;
                    }
                }
            }
        } else {
            r.keys_down.reset(usage);
            const KeyRoute route = std::exchange(r.key_routes[usage], KeyRoute::none);
            switch (route) {
                case KeyRoute::remote:
                    pending.push({Action::Kind::send, in::Key{7, usage, 0}});
                    consumed = true;
                    break;
                case KeyRoute::swallowed:
                    consumed = true;
                    break;
                case KeyRoute::local:
                    consumed = false;
                    break;
                case KeyRoute::none:
                    consumed = r.target.has_value();
                    break;
            }
        }
    }
    apply(pending);
    return consumed;
}

bool CaptureRouter::pointer(const PointerEvent& e) {
    Pending pending;
    bool consumed = false;
    {
        std::lock_guard lock(m_shared->route.mutex);
        RouteState& r = m_shared->route.state;
        if (r.view) {
            consumed = view_pointer(r, e, pending);
        } else if (r.target) {
            r.last_input = m_clock.now();
            consumed = true;
            switch (e.kind) {
                case PointerEvent::Kind::motion:
                    if (e.dx != 0 || e.dy != 0) {
                        Action a{Action::Kind::move, {}};
                        a.dx = e.dx;
                        a.dy = e.dy;
                        pending.push(std::move(a));
                    }
                    break;
                case PointerEvent::Kind::button:
                    pending.push({Action::Kind::send, in::Button{e.button, e.down}});
                    break;
                case PointerEvent::Kind::wheel:
                    pending.push({Action::Kind::send, in::Wheel{sat16(e.dx), sat16(e.dy)}});
                    break;
            }
        } else if (e.kind == PointerEvent::Kind::motion) {
            edge_test(r, e, pending);
        }
    }
    apply(pending);
    return consumed;
}

bool CaptureRouter::edge_test(RouteState& r, const PointerEvent& e, Pending& pending) {
    const CtlTime now = m_clock.now();
    if (!r.edge_switch || (r.paused_until && now < *r.paused_until) || r.desktop_bounds.w < 1) {
        r.dwell.reset();
        return false;
    }
    const DesktopRect& b = r.desktop_bounds;
    const PixelRect whole{b.x, b.y, b.w, b.h};
    const std::span<const PixelRect> rects = r.local_monitors.empty()
                                                 ? std::span<const PixelRect>(&whole, 1)
                                                 : std::span<const PixelRect>(r.local_monitors);
    const auto hit = kvm::inject::edge_map_point(rects, e.x, e.y, e.dx, e.dy);
    if (!hit) {
        r.dwell.reset();
        return false;
    }
    const PixelRect& s = rects[hit->monitor];
    const std::int64_t along = hit->side < 2 ? std::int64_t{e.y} - s.y : std::int64_t{e.x} - s.x;
    const std::int64_t length = hit->side < 2 ? s.h : s.w;
    if (along < r.corner_dead_px || along > length - 1 - r.corner_dead_px) return false;
    if (r.edge_delay.count() > 0) {
        if (!r.dwell || r.dwell->first != hit->side) {
            r.dwell = std::pair{hit->side, now};
            return false;
        }
        const auto since =
            now >= r.dwell->second ? now - r.dwell->second : std::chrono::steady_clock::duration{};
        if (since < r.edge_delay) return false;
    }
    if (!r.edge_map) return false;
    const std::size_t screen = r.local_monitors.empty() ? 0 : hit->monitor;
    if (!kvm_edge_cross(*r.edge_map, screen, hit->side, e.x, e.y)) return false;
    r.dwell.reset();
    if (r.cross_posted) return true;
    r.cross_posted = true;
    Action a{Action::Kind::cross, {}};
    a.cross = ev::EdgeCross{screen, hit->side, e.x, e.y};
    pending.push(std::move(a));
    return true;
}

void CaptureRouter::apply(Pending& pending) {
    for (std::size_t i = 0; i < pending.n; ++i) {
        Action& a = pending.items[i];
        switch (a.kind) {
            case Action::Kind::send: {
                hop_trace::mark("route_send");
                std::lock_guard lock(m_shared->channel_mutex);
                if (m_shared->channel) (void)m_shared->channel(PlaneBatch{{std::move(a.msg)}});
                break;
            }
            case Action::Kind::move: {
                hop_trace::mark("route_send");
                std::lock_guard lock(m_shared->channel_mutex);
                if (m_shared->channel)
                    (void)m_shared->channel(PlaneBatch{{in::Rel{sat16(a.dx), sat16(a.dy)}}});
                break;
            }
            case Action::Kind::emergency:
                kvm_emergency_local(*m_shared, m_clock);
                if (m_post) m_post(ev::EmergencyChord{});
                break;
            case Action::Kind::cross:
                if (m_post) m_post(a.cross);
                break;
            case Action::Kind::hotkey:
                if (!m_post) break;
                switch (a.binding.kind) {
                    case HotkeyKind::device:
                        m_post(ev::HotkeySwitch{a.binding.device});
                        break;
                    case HotkeyKind::number:
                        m_post(ev::NumberHotkey{static_cast<std::uint8_t>(a.binding.arg)});
                        break;
                    case HotkeyKind::scene:
                        m_post(ev::SceneHotkey{a.binding.arg});
                        break;
                }
                break;
        }
    }
}

void CaptureRouter::error(std::string text) {
    if (m_post) m_post(ev::CaptureError{std::move(text)});
}

void CaptureRouter::bounds(DesktopRect r) {
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.desktop_bounds = r;
    }
    if (m_post) m_post(ev::DesktopBoundsChanged{});
}

bool CaptureRouter::is_remote() {
    std::lock_guard lock(m_shared->channel_mutex);
    return static_cast<bool>(m_shared->channel);
}

}  // namespace velorn::core::kvm::ctl
