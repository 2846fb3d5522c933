// The rules of injection: messages are judged by whether the pointer is on this computer and by what
// the input desktop allows; every press is remembered so that any end can release it; a flood past
// the rate ends the session instead of being injected.

#include "core/src/kvm/inject/inject_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "core/src/base/log.hpp"
#include "core/src/kvm/inject/edge_geometry.hpp"

namespace velorn::core::kvm::inject {
namespace {

inline constexpr log::Target k_log{"core::kvm_inject"};
constexpr auto k_silence = std::chrono::seconds(3);
constexpr auto k_key_hold_limit = std::chrono::seconds(30);
constexpr auto k_poll_every = std::chrono::milliseconds(500);

using namespace kvm::input;

// Truncates toward zero into the signed 32-bit range; NaN gives 0.
std::int32_t inject_trunc(double v) { return edge_saturate32(std::trunc(v)); }

std::int32_t inject_round(double v) { return inject_trunc(std::round(v)); }

bool inject_holds(const Rect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && x < std::int64_t{r.x} + r.w && y >= r.y && y < std::int64_t{r.y} + r.h;
}

Rect inject_bounding_box(const std::vector<Rect>& list) {
    std::int64_t x0 = list[0].x, y0 = list[0].y, x1 = std::int64_t{list[0].x} + list[0].w,
                 y1 = std::int64_t{list[0].y} + list[0].h;
    for (const Rect& r : list) {
        x0 = std::min<std::int64_t>(x0, r.x);
        y0 = std::min<std::int64_t>(y0, r.y);
        x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.w);
        y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.h);
    }
    return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
                static_cast<std::int32_t>(y1 - y0)};
}

// True when (x, y) lies inside the desktop and inside a monitor, off the outermost pixels of every
// rectangle holding it: from there no motion leaves by any rule.
bool inject_clear_of_edges(const std::vector<Rect>& list, const Rect& d, std::int32_t x, std::int32_t y) {
    const auto inner = [&](const Rect& r) {
        return x > r.x && x < std::int64_t{r.x} + r.w - 1 && y > r.y && y < std::int64_t{r.y} + r.h - 1;
    };
    if (!inner(d)) return false;
    bool held = list.empty();
    for (const Rect& r : list) {
        if (!inject_holds(r, x, y)) continue;
        if (!inner(r)) return false;
        held = true;
    }
    return held;
}

std::uint8_t inject_state_code(std::uint8_t state) { return state == k_desktop_elevated ? 6 : state; }

bool inject_counts(const InputMsg& m) {
    return std::holds_alternative<Rel>(m) || std::holds_alternative<Abs>(m) || std::holds_alternative<Button>(m) ||
           std::holds_alternative<Wheel>(m) || std::holds_alternative<Key>(m);
}

// What a message takes from the rate bucket: one, or for a wheel turn the notches it can click (a
// platform clicking once per notch would otherwise make hundreds of events of one message). An entry
// places the pointer as an absolute motion does, so it costs one as well.
double inject_cost(const InputMsg& m) {
    const auto* w = std::get_if<Wheel>(&m);
    if (!w) return inject_counts(m) || std::holds_alternative<Enter>(m) ? 1.0 : 0.0;
    const auto notches = [](std::int32_t units) { return (std::abs(units) + k_wheel_notch - 1) / k_wheel_notch; };
    return std::max(1, notches(w->dx) + notches(w->dy));
}

// Chords this computer's desktop acts on itself, whichever window has the focus: the X server ends
// the session on Ctrl+Alt+Backspace and switches to a text console on Ctrl+Alt+F1-F12 (Shift or Super
// held beside them does not stop it on every keymap), and the kernel's SysRq handler acts on any key
// pressed while Alt and SysRq are held (a uinput device reaches it). A peer's input never completes
// one: the press that would is not injected. Ids as in the reserved-shortcut table of the hotkeys.
struct NeverInjected {
    std::string_view id;
    std::uint16_t first, last;  // the key, any of the range
    bool ctrl, alt;             // held on either side
    std::uint16_t with;         // a further key held, 0 for none
};
#if defined(__linux__)
constexpr std::uint16_t k_sysrq = 0x46;
constexpr NeverInjected k_never_injected[] = {
    {"x_zap", 0x2A, 0x2A, true, true, 0},
    {"vt_switch", 0x3A, 0x45, true, true, 0},
    {"sysrq", 0x04, 0xDF, false, true, k_sysrq},
};
#else
constexpr std::array<NeverInjected, 0> k_never_injected{};
#endif

bool inject_modifier(std::uint16_t usage) { return usage >= 0xE0 && usage <= 0xE7; }

// The row a press of `usage` completes, with `held` already down; none for an ordinary press.
const NeverInjected* inject_completes(const std::vector<std::uint16_t>& held, std::uint16_t usage) {
    const auto down = [&](std::uint16_t u) { return u == usage || std::find(held.begin(), held.end(), u) != held.end(); };
    for (const NeverInjected& row : k_never_injected) {
        if (row.ctrl && !down(0xE0) && !down(0xE4)) continue;
        if (row.alt && !down(0xE2) && !down(0xE6)) continue;
        if (row.with && !down(row.with)) continue;
        const auto is_key = [&](std::uint16_t u) { return u >= row.first && u <= row.last && u != row.with && !inject_modifier(u); };
        if (is_key(usage) || std::any_of(held.begin(), held.end(), is_key)) return &row;
    }
    return nullptr;
}

}  // namespace

InjectState::InjectState(std::string session_id, std::vector<Rect> monitors, Injector& injector, InjectHooks hooks,
                         Instant start)
    : m_session_id(std::move(session_id)),
      m_monitors(std::move(monitors)),
      m_injector(injector),
      m_hooks(std::move(hooks)),
      m_last_poll(start - std::chrono::seconds(1)),
      m_last_refill(start),
      m_last_activity(start) {}

std::vector<std::uint16_t> InjectState::held_keys() const {
    std::vector<std::uint16_t> out;
    for (const HeldKey& k : m_keys) out.push_back(k.usage);
    return out;
}

std::vector<Rect> InjectState::monitor_list() {
    std::vector<Rect> own = m_injector.monitors();
    return own.empty() ? m_monitors : own;
}

void InjectState::push(std::vector<InputMsg> msgs) {
    if (!msgs.empty() && m_hooks.to_peer) m_hooks.to_peer(std::move(msgs));
}

void InjectState::release_all() {
    for (auto it = m_keys.rbegin(); it != m_keys.rend(); ++it) (void)m_injector.key(it->usage, false);
    m_keys.clear();
    for (std::uint8_t b = 5; b >= 1; --b) {
        if (m_buttons & (1u << (b - 1))) (void)m_injector.button(b, false);
    }
    m_buttons = 0;
}

void InjectState::reset() {
    m_pending.clear();
    release_all();
    m_entered = false;
    m_exits.reset();
}

void InjectState::set_monitors(std::vector<Rect> monitors) {
    m_monitors = std::move(monitors);
    m_injector.monitors_changed(m_monitors);
}

void InjectState::finish() {
    release_all();
    m_entered = false;
    m_exits.reset();
    m_pending.clear();
    k_log.info("kvm: enjeksiyon bitti (eşlenemeyen {} tuş, {} olay)", m_unmappable, m_accepted);
}

void InjectState::periodic(Instant now, const std::function<std::uint8_t()>& probe) {
    m_injector.idle();
    if (now - m_last_poll >= k_poll_every) {
        m_polled = probe ? probe() : k_desktop_open;
        m_last_poll = now;
    }
    push(tick(now, m_polled));
}

std::vector<InputMsg> InjectState::tick(Instant now, std::uint8_t desktop_state) {
    std::vector<InputMsg> out;
    if (m_entered && now - m_last_activity > k_silence && (!m_keys.empty() || m_buttons != 0)) release_all();
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        if (now - it->pressed > k_key_hold_limit) {
            const std::uint16_t usage = it->usage;
            it = m_keys.erase(it);
            (void)m_injector.key(usage, false);
        } else {
            ++it;
        }
    }
    if (desktop_state != m_applied) {
        m_applied = desktop_state;
        if (desktop_state == k_desktop_elevated) {
            for (auto it = m_keys.rbegin(); it != m_keys.rend(); ++it) (void)m_injector.key(it->usage, false);
            m_keys.clear();
        } else if (desktop_state != k_desktop_open) {
            release_all();
        }
        out.push_back(InputState{inject_state_code(desktop_state), 0});
    }
    return out;
}

void InjectState::frame_done(Instant now) {
    if (m_limited) {
        m_pending.clear();
        return;
    }
    if (m_hooks.open_dialogs && m_hooks.open_dialogs() != 0 && m_polled != k_desktop_dialog) {
        push(tick(now, k_desktop_dialog));
        m_polled = k_desktop_dialog;
    }
    m_last_activity = now;
    const auto n = static_cast<double>(std::count_if(m_pending.begin(), m_pending.end(), inject_counts));
    double cost = 0;
    for (const InputMsg& m : m_pending) cost += inject_cost(m);
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - m_last_refill).count());
    m_tokens = std::min(m_tokens + elapsed * k_inject_rate, k_inject_rate) - cost;
    m_last_refill = now;
    if (m_tokens < 0) {
        m_limited = true;
        release_all();
        m_pending.clear();
        if (m_hooks.end_control) m_hooks.end_control("rate_limited");
        return;
    }
    const std::uint64_t before = m_accepted;
    m_accepted += static_cast<std::uint64_t>(n);
    std::vector<InputMsg> out;
    std::vector<InputMsg> batch = std::move(m_pending);
    m_pending.clear();
    for (const InputMsg& msg : batch) handle(msg, now, out);
    if (before == 0 && m_accepted != 0)
        k_log.info("kvm: oturum {}: ilk girdi olayları enjekte ediliyor ({})", m_session_id, m_accepted);
    push(std::move(out));
}

void InjectState::handle(const InputMsg& msg, Instant now, std::vector<InputMsg>& out) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Rel>) {
                if (!m_entered || !pointer_allowed()) return;
                (void)m_injector.move_rel(m.dx, m.dy);
                detect_leave(m.dx, m.dy, out);
            } else if constexpr (std::is_same_v<T, Abs>) {
                if (!m_entered && (m_applied != k_desktop_open || m.screen == 0)) return;
                if (m_entered && !pointer_allowed()) return;
                std::optional<Rect> rect;
                const auto target = abs_target(m, rect);
                if (!target) return;
                if (!m_entered) {
                    k_log.info("kvm: oturum {}: girişsiz görüntü işaretçisi → örtük giriş", m_session_id);
                    m_entered = true;
                    m_entry_side = k_side_none;
                }
                inject_abs(m, *target, rect);
            } else if constexpr (std::is_same_v<T, Button>) {
                if (!m_entered || !pointer_allowed() || m.button < 1 || m.button > 5) return;
                const auto bit = static_cast<std::uint8_t>(1u << (m.button - 1));
                if (m.down) {
                    if (m_buttons & bit) return;
                    if (m_injector.button(m.button, true)) m_buttons |= bit;
                } else {
                    if (!(m_buttons & bit)) return;
                    m_buttons &= static_cast<std::uint8_t>(~bit);
                    (void)m_injector.button(m.button, false);
                }
            } else if constexpr (std::is_same_v<T, Wheel>) {
                if (m_entered && pointer_allowed()) (void)m_injector.wheel(m.dx, m.dy);
            } else if constexpr (std::is_same_v<T, Key>) {
                if (!m_entered) return;
                if (m.page != 7) {
                    ++m_unmappable;
                    return;
                }
                if (keys_allowed()) key(m, now);
            } else if constexpr (std::is_same_v<T, Mods>) {
                release_modifiers(m.mods);
            } else if constexpr (std::is_same_v<T, Enter>) {
                enter(m, out);
            } else if constexpr (std::is_same_v<T, Exits>) {
                m_exits = m.exits;
            } else if constexpr (std::is_same_v<T, Leave> || std::is_same_v<T, End>) {
                release_all();
                m_entered = false;
            } else if constexpr (std::is_same_v<T, ReleaseAll>) {
                release_all();
                if (m.reason != 3) m_entered = false;
            }
        },
        msg);
}

void InjectState::key(const Key& k, Instant now) {
    const bool down = (k.flags & k_key_down) != 0;
    const auto held = std::find_if(m_keys.begin(), m_keys.end(), [&](const HeldKey& h) { return h.usage == k.usage; });
    if (down && held != m_keys.end()) {
        held->pressed = now;
        if (!(k.flags & k_key_repeat) || m_injector.handles_repeat()) return;
        (void)m_injector.key(k.usage, true);
    } else if (down) {
        if (const NeverInjected* row = inject_completes(held_keys(), k.usage)) {
            if (m_refused_logged.insert(row->id).second)
                k_log.info("kvm: oturum {}: {} kısayolu bu masaüstünde enjekte edilmez (tuş {})", m_session_id, row->id,
                           k.usage);
            return;
        }
        if (m_injector.key(k.usage, true)) {
            m_keys.push_back({k.usage, now});
        } else {
            ++m_unmappable;
        }
    } else if (held != m_keys.end()) {
        m_keys.erase(held);
        (void)m_injector.key(k.usage, false);
    }
}

void InjectState::release_modifiers(std::uint8_t mods) {
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        const std::uint16_t u = it->usage;
        if (u >= 0xE0 && u <= 0xE7 && !(mods & (1u << (u - 0xE0)))) {
            it = m_keys.erase(it);
            (void)m_injector.key(u, false);
        } else {
            ++it;
        }
    }
}

// A viewer's screen number names one of the monitors it is shown; screen 0 is a point of the whole
// desktop, which while the peer views this computer must lie on a shown monitor. Anything else would
// land on monitors the viewer was never shown (excluded by its monitor map, or not shared at all).
std::optional<Point> InjectState::abs_target(const Abs& a, std::optional<Rect>& rect) {
    const ShownScreens shown = m_hooks.shown_screens ? m_hooks.shown_screens() : ShownScreens{};
    if (a.screen != 0) {
        if (shown && a.screen <= shown->size()) rect = (*shown)[a.screen - 1];
    }
    const bool refused_screen = a.screen != 0 && !rect;
    const Rect r = rect ? *rect : m_injector.desktop_rect();
    const Point p{inject_trunc(double(r.x) + inject_trunc((r.w - 1.0) * (a.x / 65535.0))),
                  inject_trunc(double(r.y) + inject_trunc((r.h - 1.0) * (a.y / 65535.0)))};
    const bool off_shown = a.screen == 0 && shown &&
                           std::none_of(shown->begin(), shown->end(), [&](const std::optional<Rect>& m) {
                               return m && inject_holds(*m, p.x, p.y);
                           });
    if (!refused_screen && !off_shown) return p;
    if (m_refused_abs++ < 3) {
        k_log.info("kvm: oturum {}: işaretçi ekran {} ({}, {})/65535 reddedildi: izleyiciye gösterilmiyor",
                   m_session_id, a.screen, a.x, a.y);
    }
    return std::nullopt;
}

void InjectState::inject_abs(const Abs& a, const Point& target, const std::optional<Rect>& rect) {
    const Rect r = rect ? *rect : m_injector.desktop_rect();
    const auto result = m_injector.move_abs(target.x, target.y);
    if (m_abs_logged < 3) {
        ++m_abs_logged;
        k_log.info("kvm: oturum {}: işaretçi ekran {} ({}, {})/65535 → {} Rect {{ x: {}, y: {}, w: {}, h: {} }} → ({}, {}) {}",
                   m_session_id, a.screen, a.x, a.y, rect ? "monitör" : "masaüstü", r.x, r.y, r.w, r.h, target.x,
                   target.y, result ? "✓" : result.error());
    }
}

void InjectState::enter(const Enter& e, std::vector<InputMsg>& out) {
    const double f = e.pos / 65535.0;
    const std::vector<Rect> list = monitor_list();
    const Rect d = m_injector.desktop_rect();
    EdgePoint target{};
    const bool point_inside =
        e.point && (list.empty() ? inject_holds(d, e.point->x, e.point->y)
                                 : std::any_of(list.begin(), list.end(), [&](const Rect& r) {
                                       return inject_holds(r, e.point->x, e.point->y);
                                   }));
    if (point_inside) {
        target = {e.point->x, e.point->y};
    } else if (e.side == k_side_none) {
        target = {d.x + d.w / 2, d.y + d.h / 2};
    } else if (list.size() <= 1 || inject_bounding_box(list) != d) {
        const std::int32_t a = inject_round(std::max(d.w - 1, 0) * f);
        const std::int32_t b = inject_round(std::max(d.h - 1, 0) * f);
        switch (e.side) {
            case 0: target = {d.x + 2, d.y + b}; break;
            case 1: target = {d.x + d.w - 3, d.y + b}; break;
            case 2: target = {d.x + a, d.y + 2}; break;
            default: target = {d.x + a, d.y + d.h - 3}; break;
        }
    } else {
        const Rect box = inject_bounding_box(list);
        const bool vertical = e.side == 0 || e.side == 1;
        const std::int64_t lo = vertical ? box.y : box.x;
        const std::int64_t hi = vertical ? std::int64_t{box.y} + box.h : std::int64_t{box.x} + box.w;
        const auto t = static_cast<std::int32_t>(std::llround(static_cast<double>(lo) + f * static_cast<double>(std::max<std::int64_t>(hi - lo - 1, 0))));
        const auto start = [&](const Rect& r) { return std::int64_t{vertical ? r.y : r.x}; };
        const auto length = [&](const Rect& r) { return std::int64_t{vertical ? r.h : r.w}; };
        const auto outer = [&](const Rect& r) -> std::int64_t {
            switch (e.side) {
                case 0: return -std::int64_t{r.x};
                case 1: return std::int64_t{r.x} + r.w;
                case 2: return -std::int64_t{r.y};
                default: return std::int64_t{r.y} + r.h;
            }
        };
        std::optional<std::size_t> pick;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (t < start(list[i]) || t > start(list[i]) + length(list[i]) - 1) continue;
            if (!pick || outer(list[i]) > outer(list[*pick])) pick = i;
        }
        if (!pick) {
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (std::size_t i = 0; i < list.size(); ++i) {
                const std::int64_t dist = std::max<std::int64_t>({start(list[i]) - t, t + 1 - (start(list[i]) + length(list[i])), 0});
                if (dist < best) {
                    best = dist;
                    pick = i;
                }
            }
        }
        target = edge_clamp_point(list[*pick], e.side, t);
    }
    if (pointer_allowed()) (void)m_injector.move_abs(target.x, target.y);
    m_entered = true;
    m_entry_side = e.side;
    m_exits.reset();
    if (m_applied != k_desktop_open) out.push_back(InputState{inject_state_code(m_applied), 0});
    release_modifiers(e.mods);
}

void InjectState::detect_leave(std::int32_t dx, std::int32_t dy, std::vector<InputMsg>& out) {
    std::vector<Rect> list = monitor_list();
    const Rect d = m_injector.desktop_rect();
    // Far from every edge no rule can leave, so the display need not be asked.
    if (m_injector.cursor_surely([&](std::int32_t cx, std::int32_t cy) { return inject_clear_of_edges(list, d, cx, cy); }))
        return;
    auto pos = m_injector.cursor_known();
    if (!pos) pos = m_injector.cursor_pos();
    if (!pos) return;
    const auto [x, y] = *pos;
    if (m_exits) {
        if (list.empty()) list.push_back(d);
        const auto hit = edge_map_point(list, x, y, dx, dy);
        if (!hit) return;
        const Rect& m = list[hit->monitor];
        const auto edge_line = [](const Rect& r, std::uint8_t side) -> std::int64_t {
            switch (side) {
                case 0: return r.x;
                case 1: return std::int64_t{r.x} + r.w - 1;
                case 2: return r.y;
                default: return std::int64_t{r.y} + r.h - 1;
            }
        };
        const std::int64_t along = hit->side <= 1 ? y : x;
        for (const ExitRec& ex : *m_exits) {
            if (ex.side != hit->side) continue;
            const Rect er{ex.x, ex.y, ex.w, ex.h};
            if (std::llabs(edge_line(er, ex.side) - edge_line(m, hit->side)) > 2) continue;
            if (along < ex.start || along >= ex.end) continue;
            leave(hit->side, x, y, out);
            return;
        }
        return;
    }
    if (m_entry_side == k_side_none) return;
    if (list.size() >= 2 && inject_bounding_box(list) == d) {
        const auto hit = edge_map_point(list, x, y, dx, dy);
        if (hit && hit->side == m_entry_side) leave(hit->side, x, y, out);
        return;
    }
    const bool leaves = (m_entry_side == 0 && dx < 0 && x <= d.x) ||
                        (m_entry_side == 1 && dx > 0 && x >= std::int64_t{d.x} + d.w - 1) ||
                        (m_entry_side == 2 && dy < 0 && y <= d.y) ||
                        (m_entry_side == 3 && dy > 0 && y >= std::int64_t{d.y} + d.h - 1);
    if (leaves) leave(m_entry_side, x, y, out);
}

void InjectState::leave(std::uint8_t side, std::int32_t x, std::int32_t y, std::vector<InputMsg>& out) {
    release_all();
    m_entered = false;
    const Rect d = m_injector.desktop_rect();
    const bool vertical = side <= 1;
    const double q = vertical ? double(y) - d.y : double(x) - d.x;
    double len = (vertical ? d.h : d.w) - 1.0;
    if (len < 1) len = 1;
    const auto p = static_cast<std::uint16_t>(std::lround(std::clamp(q / len, 0.0, 1.0) * 65535.0));
    out.push_back(Leave{side, p, Point{x, y}});
}

}  // namespace velorn::core::kvm::inject
