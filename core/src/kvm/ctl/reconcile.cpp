// The 1 s tick and the reconciliation: idle release, the input desktop, the end of the emergency pause,
// entry refusals gone stale, the device list fetched again, session time-outs, registration and capture.

#include "core/src/kvm/ctl/controller.hpp"

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/device_records.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
using std::chrono::seconds;

// Whether control may not move to some peer of the list: marked offline, not controllable, without a
// public key, or refused entry a moment ago.
bool any_unreachable(const std::vector<nlohmann::json>& devices, std::optional<std::int64_t> self,
                     const std::unordered_map<std::int64_t, PermissionGate>& gates) {
    for (const auto& d : devices) {
        if (!d.is_object()) continue;
        const auto id = d.find("deviceId");
        if (id == d.end() || !id->is_number_integer()) continue;
        const auto device = id->get<std::int64_t>();
        if (self && device == *self) continue;
        if (kvm_record_closed(d)) return true;
        if (const auto key = d.find("publicKey"); key == d.end() || !key->is_string()) return true;
        if (gates.contains(device)) return true;
    }
    return false;
}

}  // namespace

void KvmController::tick_second() {
    const CtlTime t = now();
    reconcile();
    // Idle release of the target: no input for more than idleReleaseMin minutes.
    if (m_target) {
        const std::uint32_t minutes = m_shared->settings_copy().idle_release_min;
        std::optional<CtlTime> since;
        {
            std::lock_guard lock(m_shared->route.mutex);
            since = m_shared->route.state.last_input;
        }
        const auto idle = since && *since < t ? t - *since : std::chrono::steady_clock::duration{};
        if (since && idle > std::chrono::minutes(minutes)) {
            leave_target(0, std::nullopt);
            emit("kvm:notice", {{"code", "idle_released"}, {"min", minutes}});
        }
    }
    if ((m_target || !m_sessions.empty()) && m_ports.desktop_state) {
        m_desktop_state = m_ports.desktop_state();
        if (m_desktop_state != 0 && m_target) leave_target(3, std::nullopt);
    } else {
        m_desktop_state = 0;
    }
    bool emergency_over = false;
    {
        std::lock_guard lock(m_shared->route.mutex);
        auto& paused = m_shared->route.state.paused_until;
        if (paused && t >= *paused) paused.reset();
        if (!paused && m_emergency_active) {
            m_emergency_active = false;
            emergency_over = true;
        }
    }
    if (emergency_over) tray();
    std::vector<nlohmann::json> devices;
    if (!m_permission_gate.empty()) {
        std::lock_guard lock(m_shared->devices_mutex);
        devices = m_shared->device_list;
    }
    std::erase_if(m_permission_gate, [&](const auto& entry) {
        return t >= entry.second.until || kvm_device_input_detail(devices, entry.first) != entry.second.detail;
    });
    // The device list again at most every 30 s while sharing is on: with three or more placed devices
    // (a crossing may pass through one), or while some peer cannot be reached.
    if (t - m_devices_checked_at >= seconds(30)) {
        m_devices_checked_at = t;
        if (m_shared->settings_copy().enabled && m_ports.devices_refresh) {
            std::size_t placed = 0;
            if (m_layout_doc && m_layout_doc->is_object()) {
                if (const auto member = m_layout_doc->find("layout"); member != m_layout_doc->end())
                    placed = kvm_layout_json_read(*member).size();
            }
            bool refresh = placed >= 3;
            if (!refresh) {
                std::optional<std::int64_t> self;
                {
                    std::lock_guard lock(m_shared->identity_mutex);
                    self = m_shared->self_device_id;
                }
                std::lock_guard lock(m_shared->devices_mutex);
                refresh = any_unreachable(m_shared->device_list, self, m_permission_gate);
            }
            if (refresh) m_ports.devices_refresh();
        }
    }
    // Session time-outs: ready but unused for an hour, peer lost for 30 s, never established in 60 s.
    const auto older = [&](const std::optional<CtlTime>& at, std::chrono::seconds limit) {
        return at && *at < t && t - *at > limit;
    };
    std::vector<std::string> ids;
    for (const auto& [id, s] : m_sessions) {
        if (!s.controlled && s.state == 3 && !(m_target && m_target->session_id == id) &&
            older(s.active_at, seconds(3600))) {
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) end_control(id, true, 2, "idle", true, true);
    ids.clear();
    for (const auto& [id, s] : m_sessions) {
        if (older(s.lost_at, seconds(30))) ids.push_back(id);
    }
    for (const auto& id : ids) end_control(id, true, 3, "peer_gone", true, true);
    ids.clear();
    for (const auto& [id, s] : m_sessions) {
        if (!s.established && older(s.created_at, seconds(60))) ids.push_back(id);
    }
    for (const auto& id : ids) end_control(id, false, 0, "timeout", true, true);
    if (monitors_due(t)) (void)on_monitors(false);
}

void KvmController::settings_apply() {
    const kvm::session::Settings settings = m_shared->settings_copy();
    {
        std::lock_guard lock(m_shared->route.mutex);
        RouteState& r = m_shared->route.state;
        r.edge_switch = settings.edge_switch;
        r.edge_delay = std::chrono::milliseconds(settings.edge_delay_ms);
        r.corner_dead_px = static_cast<std::int32_t>(std::min<std::uint32_t>(settings.corner_dead_px, INT32_MAX));
    }
    hotkey_binds_rebuild();
}

void KvmController::registration_outdated() {
    m_registration_current = false;
    if (m_registration_in_flight) m_registration_was_reset = true;
}

void KvmController::published_upkeep(bool outdated) {
    if (!m_ports.published_update) return;
    if (const auto changed = m_ports.published_update(outdated)) {
        std::lock_guard lock(m_shared->settings_mutex);
        m_shared->settings.published = *changed;
    }
}

void KvmController::reconcile() {
    if (m_ports.controllable_update) {
        if (const auto changed = m_ports.controllable_update()) {
            {
                std::lock_guard lock(m_shared->settings_mutex);
                m_shared->settings.controllable = *changed;
            }
            registration_outdated();
        }
    }
    const kvm::session::Settings settings = m_shared->settings_copy();
    const auto registration_due = [&] {
        if (m_registration_in_flight) {
            // One that has not reported within a minute is taken as lost, so a new one may start.
            const bool lost = m_registration_started_at && now() > *m_registration_started_at &&
                              now() - *m_registration_started_at > seconds(60);
            if (!lost) return false;
            k_log.warn("kvm: kayıt bir dakikada sonuçlanmadı; yeniden denenecek");
            m_registration_in_flight = false;
        }
        // An attempt at most 20 s old (or stamped ahead of now) waits.
        if (m_registration_started_at &&
            (now() < *m_registration_started_at || now() - *m_registration_started_at <= seconds(20))) {
            return false;
        }
        return true;
    };
    // Before sign-in or before the identity key is loaded nothing starts and no attempt is stamped:
    // the next reconciliation asks again at once instead of after the retry interval.
    const auto registration_run = [&] {
        if (!m_ports.registration_start || !m_ports.registration_start()) return;
        m_registration_started_at = now();
        m_registration_in_flight = true;
    };
    if (!settings.enabled && !settings.controllable) {
        view_mode_off();
        if (settings.published && registration_due()) registration_run();
        return;
    }
    if (!m_registration_current && registration_due()) registration_run();
    if (settings.enabled) {
        const bool running = static_cast<bool>(m_shared->capture_ref());
        if (!running && (!m_capture_retry_at ||
                         (now() > *m_capture_retry_at && now() - *m_capture_retry_at > seconds(30)))) {
            local_capture_start();
        }
    } else {
        view_mode_off();
    }
    settings_apply();
}

}  // namespace velorn::core::kvm::ctl
