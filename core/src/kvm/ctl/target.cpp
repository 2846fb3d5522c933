// Entering and leaving the target, and the point of this computer's screens the pointer comes back
// to (the nearest one there is now).

#include "core/src/kvm/ctl/controller.hpp"

#include <algorithm>

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
namespace in = kvm::input;

}  // namespace

void KvmController::leave_target(std::uint8_t reason, std::optional<kvm::input::Point> restore_to) {
    if (!m_target) return;
    const ControlTarget t = *m_target;
    m_target.reset();
    m_crossing.sent_exits.reset();
    announce_local(t.device);
    {
        std::lock_guard lock(m_shared->channel_mutex);
        m_shared->channel = nullptr;
    }
    std::optional<kvm::input::Point> back = restore_to ? restore_to : t.return_point;
    {
        std::lock_guard lock(m_shared->route.mutex);
        route_reset(m_shared->route.state);
        // The monitors may have changed while the peer was driven.
        if (back) back = kvm_point_on_screens(*back, m_shared->route.state.local_monitors);
    }
    if (auto cap = m_shared->capture_ref(); cap && t.mode == ControlMode::pointer) {
        (void)cap->grab(false);
        (void)cap->park(false, back);
    }
    if (KvmSession* s = find(t.session_id)) {
        plane_send(*s, PlaneBatch{{in::ReleaseAll{reason}}});
        plane_send(*s, PlaneSetActive{false});
        clip_offer_welcome(*s);
    }
    if (t.mode != ControlMode::pointer) view_left(t);
    tray();
}

std::optional<std::string> KvmController::enter_remote(std::int64_t device, std::uint8_t side,
                                                       std::uint16_t pos,
                                                       std::optional<kvm::input::Point> point) {
    const kvm::session::Settings settings = m_shared->settings_copy();
    if (!settings.enabled) return "disabled";
    if (emergency_paused()) return "paused";
    // Locked, a dialog of ours or another user's window in front: input stays here.
    m_desktop_state = m_ports.desktop_state ? m_ports.desktop_state() : 0;
    if (m_desktop_state != 0) return "local_locked";
    if (const auto gate = m_permission_gate.find(device);
        gate != m_permission_gate.end() && now() < gate->second.until) {
        return "target_blocked";
    }
    {
        std::lock_guard lock(m_shared->user_stops.mutex);
        const StopPush push = user_stop_push(m_shared->user_stops.table, device, now());
        if (push == StopPush::refuse_notice)
            emit("kvm:notice", {{"code", "stopped_push_again"}, {"deviceId", device}});
        if (push != StopPush::go) return "stopped";
    }
    for (const auto& [id, s] : m_sessions) {
        if (s.controlled && s.device_id == device) return "peer_controls_you";
    }
    KvmSession* s = session_of_device(device, false);
    if (!s || s->state != 3) return "no_session";
    if (!s->peer_key) return "not_controllable";
    if (m_target && m_target->session_id == s->id) return std::nullopt;
    const auto cap = m_shared->capture_ref();
    if (!cap) return "capture_failed";
    // Nothing typed for the peer may land in a local window: the grabs come first.
    if (auto grabbed = cap->grab(true); !grabbed) {
        k_log.warn("kvm: yakalama alınamadı: {}", grabbed.error());
        return "capture_failed";
    }
    if (m_target) leave_target(2, std::nullopt);
    (void)cap->park(true, std::nullopt);
    std::uint8_t mods = 0;
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.target = device;
        m_shared->route.state.last_input = now();
        mods = held_modifiers(m_shared->route.state);
    }
    m_target = ControlTarget{s->id, device, std::nullopt};
    plane_send(*s, PlaneSetActive{true});
    PlaneBatch batch{{in::Enter{side, pos, mods, 0, point}}};
    for (auto& msg : layout_for_device(s->id, device)) batch.msgs.push_back(std::move(msg));
    plane_send(*s, std::move(batch));
    {
        std::lock_guard lock(m_shared->channel_mutex);
        m_shared->channel = s->plane;
    }
    announce_focus(device, 1);
    clipboard_handover(s->id);
    tray();
    return std::nullopt;
}

bool KvmController::emergency_paused() {
    std::lock_guard lock(m_shared->route.mutex);
    const auto& paused = m_shared->route.state.paused_until;
    return paused && now() < *paused;
}

kvm::input::Point kvm_point_on_screens(kvm::input::Point p, const std::vector<PixelRect>& screens) {
    std::optional<kvm::input::Point> best;
    double best_d = 0;
    for (const PixelRect& r : screens) {
        if (r.w <= 0 || r.h <= 0) continue;
        const std::int64_t x = std::clamp<std::int64_t>(p.x, r.x, std::int64_t{r.x} + r.w - 1);
        const std::int64_t y = std::clamp<std::int64_t>(p.y, r.y, std::int64_t{r.y} + r.h - 1);
        const std::int64_t dx = x - p.x, dy = y - p.y;
        if (dx == 0 && dy == 0) return p;
        // Past 32 bits a square overflows 64: compared as doubles.
        const double d = double(dx) * double(dx) + double(dy) * double(dy);
        if (!best || d < best_d) {
            best = kvm::input::Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            best_d = d;
        }
    }
    return best.value_or(p);
}

}  // namespace velorn::core::kvm::ctl
