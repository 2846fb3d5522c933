// The emergency chord, user stops, the admission of a peer's input request and the end of a session.

#include "core/src/kvm/ctl/controller.hpp"

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/failure_codes.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
using std::chrono::seconds;
namespace in = kvm::input;

}  // namespace

void KvmController::on_chord() {
    // Keys held for the peer come up there first, then every session of both roles ends.
    if (m_target) announce_local(m_target->device);
    if (m_target && m_target->mode != ControlMode::pointer) view_left(*m_target);
    m_target.reset();
    // A view waiting for a session asked before the chord opens nothing when that session comes up.
    if (m_pending_view) view_pending_drop(m_pending_view->device, "emergency");
    {
        std::lock_guard lock(m_shared->channel_mutex);
        m_shared->channel = nullptr;
    }
    {
        std::lock_guard lock(m_shared->route.mutex);
        route_reset(m_shared->route.state);
    }
    if (auto cap = m_shared->capture_ref()) {
        (void)cap->grab(false);
        (void)cap->park(false, std::nullopt);
    }
    std::vector<std::pair<std::string, std::int64_t>> ended;
    for (const auto& [id, s] : m_sessions) {
        ended.emplace_back(id, s.device_id);
        if (!s.controlled) plane_send(s, PlaneBatch{{in::ReleaseAll{1}}});
    }
    for (const auto& [id, device] : ended) end_control(id, true, 1, "emergency", true, true);
    for (const auto& [id, device] : ended) mark_user_stopped(device, false);
    capture_zones_apply();
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.paused_until = now() + seconds(30);
    }
    m_emergency_active = true;
    audit("emergency", "", 0, "", "chord");
    emit("kvm:notice", {{"code", "emergency"}});
    if (m_ports.notify) {
        const bool english = m_ports.ui_english && m_ports.ui_english();
        if (english) {
            m_ports.notify("Emergency stop", "Emergency stop. Edge switching paused for 30 s.");
        } else {
            m_ports.notify("Acil durdurma", "Acil durduruldu. Kenar geçişi 30 sn kapalı.");
        }
    }
    tray();
}

void KvmController::mark_user_stopped(std::int64_t device, bool peer_initiated) {
    k_log.info(
        "kvm: cihaz {} ile oturum kullanıcı tarafından durduruldu ({}); kendiliğinden yeniden giriş yok",
        device, peer_initiated ? "true" : "false");
    std::lock_guard lock(m_shared->user_stops.mutex);
    m_shared->user_stops.table[device] = UserStop{now(), std::nullopt, peer_initiated};
}

std::optional<std::string> KvmController::admit_request(std::int64_t device) {
    {
        std::lock_guard lock(m_shared->user_stops.mutex);
        if (!kvm_user_stop_admits(m_shared->user_stops.table, device, now())) return "stopped";
    }
    // This computer's own outgoing work with that device: a running session is "busy"; a session still
    // being set up is a race, which the smaller device id wins.
    const std::uint8_t conflict = request_conflict(device);
    if (conflict == 2) return "busy";
    if (conflict == 1) {
        std::int64_t self = 0;
        {
            std::lock_guard lock(m_shared->identity_mutex);
            self = m_shared->self_device_id.value_or(0);
        }
        if (self < device) return "busy";
        k_log.info("kvm: cihaz {} ile istek yarışı; bu cihaz geri çekiliyor", device);
        m_switch.yielded.insert(device);
        m_switch.requests.withdraw(device);
        std::vector<std::string> yielded;
        for (const auto& [id, s] : m_sessions) {
            if (!s.controlled && s.device_id == device) yielded.push_back(id);
        }
        for (const auto& id : yielded) end_control(id, true, 6, "yielded", true, false);
    }
    // Admitted: the running session with that device gives way to the new channel.
    std::vector<std::string> replaced;
    for (const auto& [id, s] : m_sessions) {
        if (s.controlled && s.device_id == device) replaced.push_back(id);
    }
    for (const auto& id : replaced) end_control(id, true, 6, "replaced", false, false);
    return std::nullopt;
}

void KvmController::end_control(const std::string& session_id, bool notify, std::uint8_t kind,
                                const std::string& reason, bool end_on_server, bool notice) {
    if (m_target && m_target->session_id == session_id) leave_target(0, std::nullopt);
    const auto it = m_sessions.find(session_id);
    if (it == m_sessions.end()) return;
    KvmSession s = std::move(it->second);
    m_sessions.erase(it);
    if (!s.controlled) view_pending_drop(s.device_id, reason);
    k_log.info("kvm: oturum {} bitti ({})", session_id, reason);
    if (s.injector_finish) s.injector_finish();
    plane_send(s, PlaneClose{notify ? kind : std::uint8_t{0}});
    const std::string role = s.controlled ? "target" : "controller";
    if (s.controlled) {
        const bool other = std::any_of(m_sessions.begin(), m_sessions.end(),
                                       [](const auto& entry) { return entry.second.controlled; });
        if (!other) {
            m_released_at = now();
            if (m_watch_capture) {
                m_watch_capture->stop();
                m_watch_capture.reset();
            }
        }
        capture_zones_apply();
    } else {
        layout_refresh();  // its edges go with the session
    }
    if (s.established) audit("end", role, s.device_id, s.name, reason);
    if (!s.controlled) {
        const auto detail = s.end_reason.empty() ? std::nullopt : std::optional(s.end_reason);
        if (const auto shown = kvm_failure_code(reason, detail)) {
            emit("kvm:connect-failed", {{"deviceId", s.device_id},
                                        {"name", s.name},
                                        {"reason", shown->code},
                                        {"repair", shown->repair}});
        }
    }
    if (!s.link) {
        if (end_on_server) {
            if (m_ports.end_on_server) m_ports.end_on_server(session_id, reason);
        } else if (m_ports.live_clear) {
            m_ports.live_clear(session_id);
        }
    }
    if (notice) {
        emit("kvm:notice", {{"code", "ended"},
                            {"deviceId", s.device_id},
                            {"name", s.name},
                            {"reason", ctl_safe_code(reason)}});
    }
    tray();
}

}  // namespace velorn::core::kvm::ctl
