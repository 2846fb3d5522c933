#include "core/src/kvm/ctl/crossing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/device_records.hpp"
#include "core/src/kvm/inject/edge_geometry.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
namespace in = kvm::input;

// Start and length of a rectangle along a side's extent: y and h for left and right, else x and w.
template <class R>
std::pair<double, double> along(const R& r, bool vertical) {
    return vertical ? std::pair<double, double>{r.y, r.h} : std::pair<double, double>{r.x, r.w};
}

// How far a rectangle reaches out in the exit direction: its left or top edge counts negated, so the
// largest value is the outermost for every side.
double outermost(const PixelRect& r, std::uint8_t side) {
    switch (side) {
        case 0:
            return -double(r.x);
        case 1:
            return double(r.x) + r.w;
        case 2:
            return -double(r.y);
        default:
            return double(r.y) + r.h;
    }
}

// Thousandths of a pixel from c to [start, start + len), 0 inside, saturated.
std::int64_t gap_milli(double c, double start, double len) {
    const double d = std::max({start - c, c - (start + len), 0.0}) * 1000.0;
    if (!(d < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

std::string point_text(const std::optional<in::Point>& p) {
    return p ? "(" + std::to_string(p->x) + ", " + std::to_string(p->y) + ")" : "()";
}

}  // namespace

bool kvm_exit_on_side(const PixelRect& r, std::uint8_t side, in::Point p) {
    std::int64_t off = 0;
    switch (side) {
        case 0:
            off = std::int64_t{p.x} - r.x;
            break;
        case 1:
            off = std::int64_t{p.x} - (std::int64_t{r.x} + r.w - 1);
            break;
        case 2:
            off = std::int64_t{p.y} - r.y;
            break;
        case 3:
            off = std::int64_t{p.y} - (std::int64_t{r.y} + r.h - 1);
            break;
        default:
            return false;
    }
    return off >= -2 && off <= 2;
}

std::optional<in::Point> kvm_return_point(const EdgeMap& map, std::int64_t from, std::uint8_t side,
                                          std::uint16_t pos) {
    if (side > 3 || !map.local) return std::nullopt;
    const auto it = map.remote.find(from);
    if (it == map.remote.end()) return std::nullopt;
    const DeviceGeometry& g = it->second;
    const bool vertical = side < 2;
    const auto [b_start, b_len] = along(g.bounds, vertical);
    const double c = b_start + double(pos) / 65535.0 * std::max(b_len - 1.0, 1.0);

    const Edge* chosen = nullptr;
    const Edge* nearest = nullptr;
    std::int64_t best_gap = std::numeric_limits<std::int64_t>::max();
    for (const Edge& e : map.edges) {
        if (e.target != from || e.entering != side || e.target_screen >= g.screens.size() ||
            e.local_screen >= map.local->screens.size())
            continue;
        const PixelRect& s = g.screens[e.target_screen];
        const auto [s_start, s_len] = along(s, vertical);
        if (s_start <= c && c < s_start + s_len) {
            if (!chosen || outermost(s, side) > outermost(g.screens[chosen->target_screen], side))
                chosen = &e;
        }
        if (const std::int64_t gap = gap_milli(c, s_start, s_len); !nearest || gap < best_gap) {
            best_gap = gap;
            nearest = &e;
        }
    }
    if (!chosen) chosen = nearest;  // a single candidate is also the nearest
    if (!chosen) return std::nullopt;

    const Edge& e = *chosen;
    const PixelRect& j = g.screens[e.target_screen];
    const auto [a0, len] = along(j, vertical);
    const auto [j_start, j_len] = along(g.rects[e.target_screen], vertical);
    const double p = std::clamp(c, a0, a0 + len - 1);
    double f = (p - a0) * j_len / (len < 2 ? 1.0 : len) + j_start;
    f = std::clamp(f, e.span_start, std::max(e.span_end - 0.000001, e.span_start));
    const PixelRect& i = map.local->screens[e.local_screen];
    const auto [l_pixel, l_pixels] = along(i, vertical);
    const auto [l_start, l_len] = along(map.local->rects[e.local_screen], vertical);
    const double v = l_pixels * (f - l_start) / std::max(l_len, 0.000000001) + l_pixel;
    const auto pt = kvm::inject::edge_clamp_point(i, e.side, kvm::inject::edge_saturate32(std::round(v)));
    return in::Point{pt.x, pt.y};
}

in::Exits kvm_exits_of(const EdgeMap& map) {
    in::Exits out;
    for (const EdgeZone& z : kvm_edge_zones(map)) {
        if (out.exits.size() >= in::k_max_exits) break;
        out.exits.push_back({z.side, z.screen.x, z.screen.y, z.screen.w, z.screen.h, z.start, z.end});
    }
    return out;
}

// ---- the controller's steps ----

std::optional<EdgeMap> KvmController::layout_compute(std::int64_t source) {
    std::optional<std::int64_t> self;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
    }
    const std::optional<LayoutTable> table = layout_table();
    if (!self || !table || !kvm_layout_find(*table, source)) return std::nullopt;
    auto screens = layout_screens(*self);
    const std::vector<DeviceScreen> own = std::move(screens[source]);
    screens.erase(source);
    if (own.empty()) return std::nullopt;
    std::vector<nlohmann::json> devices;
    {
        std::lock_guard lock(m_shared->devices_mutex);
        devices = m_shared->device_list;
    }
    // This computer always; a peer unless its record says control may not move there (a device the
    // list does not know passes).
    const auto reachable = [&](std::int64_t device) {
        if (device == *self) return true;
        if (const auto gate = m_permission_gate.find(device);
            gate != m_permission_gate.end() && now() < gate->second.until)
            return false;
        const nlohmann::json* record = kvm_record_of(devices, device);
        return !record || kvm_record_reachable(*record);
    };
    EdgeMap map = kvm_edges_build(*table, source, own, screens, reachable);
    // A device a scene window shows here is reached there, not over a peer's edge either.
    if (m_ports.scene_shown_devices) kvm_edges_drop_targets(map, m_ports.scene_shown_devices());
    return map;
}

std::vector<in::InputMsg> KvmController::layout_for_device(const std::string& session_id,
                                                           std::int64_t device) {
    const auto map = layout_compute(device);
    if (!map) return {};
    in::Exits exits = kvm_exits_of(*map);
    m_crossing.sent_exits = {session_id, exits.exits};
    return {std::move(exits)};
}

void KvmController::exits_refresh() {
    if (!m_target) return;
    const auto map = layout_compute(m_target->device);
    if (!map) return;
    in::Exits exits = kvm_exits_of(*map);
    const auto& sent = m_crossing.sent_exits;
    if (sent && sent->first == m_target->session_id && sent->second == exits.exits) return;
    const KvmSession* s = find(m_target->session_id);
    if (!s) return;
    k_log.info("kvm: cihaz {} çıkışları güncellendi ({} parça)", m_target->device, exits.exits.size());
    m_crossing.sent_exits = {s->id, exits.exits};
    plane_send(*s, PlaneBatch{{std::move(exits)}});
}

std::string KvmController::device_name(std::int64_t device) const {
    for (const auto& [id, s] : m_sessions) {
        if (s.device_id == device && !s.name.empty()) return s.name;
    }
    std::lock_guard lock(m_shared->devices_mutex);
    if (const nlohmann::json* record = kvm_record_of(m_shared->device_list, device)) {
        if (const auto name = record->find("name"); name != record->end() && name->is_string())
            return name->get<std::string>();
    }
    return {};
}

void KvmController::on_edge_exit(const std::string& session_id, const in::Leave& m) {
    if (!m_target || m_target->session_id != session_id) return;
    // Driven from a view window the peer's pointer goes where the window puts it: its edges lead nowhere.
    if (m_target->mode != ControlMode::pointer) return;
    if (const KvmSession* s = find(session_id); !s || s->controlled) return;
    // The chord's local stop already ran: no crossing and no bounce may give a peer the keys again.
    if (emergency_paused()) {
        leave_target(0, std::nullopt);
        return;
    }
    const std::int64_t from = m_target->device;
    const auto cap = m_shared->capture_ref();
    const bool bounds = cap && cap->desktop_bounds().w > 0;
    std::optional<std::int64_t> self;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
    }
    // Multi-step: the exit point on the announced side of one of the peer's screens, and a neighbour there.
    if (m.point && m.side <= 3) {
        if (const auto map = layout_compute(from); map && map->local) {
            const auto& screens = map->local->screens;
            const auto i = kvm::inject::edge_screen_at(screens, m.point->x, m.point->y);
            if (i && kvm_exit_on_side(screens[*i], m.side, *m.point)) {
                if (const auto next = kvm_edge_cross(*map, *i, m.side, m.point->x, m.point->y)) {
                    const in::Point entry{next->x, next->y};
                    if (self && next->target == *self) {
                        leave_target(0, bounds ? std::optional(entry) : std::nullopt);
                    } else {
                        hop_cross(session_id, m, *next);
                    }
                    return;
                }
            }
        }
    }
    // Back here where this computer's border adjoins the peer's.
    std::optional<in::Point> back;
    {
        std::lock_guard lock(m_shared->route.mutex);
        if (const auto& map = m_shared->route.state.edge_map)
            back = kvm_return_point(*map, from, m.side, m.pos);
    }
    leave_target(0, bounds ? back : std::nullopt);
}

void KvmController::hop_cross(const std::string& session_id, const in::Leave& m, const EdgeCrossing& next) {
    const std::int64_t from = m_target->device, to = next.target;
    k_log.info("kvm: çok adımlı geçiş {} → {} (çıkış {}, giriş {})", from, to, point_text(m.point),
               point_text(in::Point{next.x, next.y}));
    StopPush push = StopPush::go;
    {
        std::lock_guard lock(m_shared->user_stops.mutex);
        push = user_stop_push(m_shared->user_stops.table, to, now());
    }
    const bool controls_here = std::any_of(m_sessions.begin(), m_sessions.end(), [&](const auto& entry) {
        return entry.second.controlled && entry.second.device_id == to;
    });
    if (push == StopPush::refuse_notice) {
        emit("kvm:notice", {{"code", "stopped_push_again"}, {"deviceId", to}, {"name", device_name(to)}});
    } else if (push == StopPush::go && !controls_here) {
        KvmSession* s = nullptr;
        for (auto& [id, candidate] : m_sessions) {
            if (candidate.device_id == to && !candidate.controlled) {
                s = &candidate;
                break;
            }
        }
        if (!s) {
            if (const auto err = hop_request(to)) {
                if (*err != "stopped") emit_error(*err);
            } else {
                hop_wait_notice(to, from);
            }
        } else if (s->state != 3) {
            hop_wait_notice(to, from);
        } else if (const auto err = hop_switch(*s, next); !err) {
            return;  // now on the third device
        } else if (*err != "remote_secure") {
            emit_error(*err);
        }
    }
    hop_bounce(session_id, m);
}

std::optional<std::string> KvmController::hop_request(std::int64_t device) {
    if (const auto gate = m_permission_gate.find(device);
        gate != m_permission_gate.end() && now() < gate->second.until)
        return "target_blocked";
    {
        std::lock_guard lock(m_shared->devices_mutex);
        const nlohmann::json* record = kvm_record_of(m_shared->device_list, device);
        if (record && !kvm_record_reachable(*record)) return "not_controllable";
    }
    // The user-stop mark was asked already (a second push removed it); one request a device.
    return switch_to(device, false, SwitchOrigin::Gesture);
}

void KvmController::hop_wait_notice(std::int64_t device, std::int64_t from) {
    if (const auto& last = m_crossing.hop_notice;
        last && last->first == device && (last->second > now() || now() - last->second < k_hop_notice_gap))
        return;
    m_crossing.hop_notice = {device, now()};
    emit("kvm:notice", {{"code", "hop_wait"},
                        {"deviceId", device},
                        {"name", device_name(device)},
                        {"from", device_name(from)}});
}

std::optional<std::string> KvmController::hop_switch(KvmSession& s, const EdgeCrossing& next) {
    if (std::any_of(m_sessions.begin(), m_sessions.end(),
                    [](const auto& entry) { return entry.second.controlled && entry.second.state == 5; }))
        return "busy";
    if (!m_shared->capture_ref()) return "capture_failed";
    if (!s.peer_key) return "not_controllable";
    if (s.remote_status != 0) {
        emit("kvm:notice", {{"code", "remote_secure"}, {"name", s.name}, {"status", s.remote_status}});
        return "remote_secure";
    }
    // The grabs stay held: the keyboard and pointer go from one peer straight to the next.
    const ControlTarget old = *m_target;
    m_target.reset();
    if (KvmSession* o = find(old.session_id)) {
        plane_send(*o, PlaneBatch{{in::ReleaseAll{2}}});
        plane_send(*o, PlaneSetActive{false});
        o->active_at = now();
        clip_offer_welcome(*o);
    }
    {
        std::lock_guard lock(m_shared->channel_mutex);
        m_shared->channel = s.plane;
    }
    std::uint8_t mods = 0;
    {
        std::lock_guard lock(m_shared->route.mutex);
        auto& route = m_shared->route.state;
        route_reset(route);
        route.target = next.target;
        route.last_input = now();
        mods = held_modifiers(route);
    }
    plane_send(s, PlaneSetActive{true});
    PlaneBatch batch{{in::Enter{next.entering, next.pos, mods, 0, in::Point{next.x, next.y}}}};
    for (auto& msg : layout_for_device(s.id, next.target)) batch.msgs.push_back(std::move(msg));
    plane_send(s, std::move(batch));
    m_target = ControlTarget{s.id, next.target, old.return_point};
    s.active_at = now();
    announce_focus(next.target, 1);
    clipboard_handover(s.id);
    tray();
    return std::nullopt;
}

void KvmController::hop_bounce(const std::string& session_id, const in::Leave& m) {
    if (!m_target || m_target->session_id != session_id) return;
    const KvmSession* s = find(session_id);
    if (!s) {
        leave_target(0, std::nullopt);
        return;
    }
    const std::int64_t device = m_target->device;
    {
        std::lock_guard lock(m_shared->route.mutex);
        auto& route = m_shared->route.state;
        route_reset(route);
        route.target = device;
        route.last_input = now();
    }
    // The pointer reappears where it left; forwarding stays on.
    PlaneBatch batch{{in::Enter{m.side, m.pos, 0, 0, m.point}}};
    for (auto& msg : layout_for_device(session_id, device)) batch.msgs.push_back(std::move(msg));
    plane_send(*s, std::move(batch));
}

}  // namespace velorn::core::kvm::ctl
