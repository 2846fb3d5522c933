#include "core/src/kvm/ctl/controller.hpp"

#include <algorithm>
#include <cstring>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/kvm/ctl/device_records.hpp"
#include "core/src/kvm/ctl/failure_codes.hpp"
#include "core/src/kvm/ctl/monitors.hpp"
#include "core/src/sync/block_hash.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

using std::chrono::seconds;
namespace in = kvm::input;

std::string end_reason_word(std::uint8_t code) {
    switch (code) {
        case 1:
            return "emergency";
        case 2:
            return "idle";
        case 3:
            return "timeout";
        case 4:
            return "error";
        case 5:
            return "revoked";
        case 6:
            return "busy";
        default:
            return "user";
    }
}

struct FailureText {
    const char* text;
    bool entry_refused;
};
FailureText peer_failure_text(std::uint16_t code) {
    switch (code) {
        case 1:
            return {"wayland_remote_failed", false};
        case 2:
            return {"wayland_remote_pending", false};
        case 4:
            return {"no_emergency", false};
        case 5:
            return {"wayland_no_remote_desktop", false};
        case 6:
            return {"no_input_permission", true};
        case 7:
            return {"mac_accessibility_denied", true};
        case 8:
            return {"android_a11y_off", true};
        default:
            return {"inject_failed", false};
    }
}

// The published input-control capability of a device record, as JSON text; empty without one.
std::string device_input_detail(const std::vector<nlohmann::json>& devices, std::int64_t device) {
    for (const auto& d : devices) {
        const auto id = d.find("deviceId");
        if (id == d.end() || !id->is_number_integer() || id->get<std::int64_t>() != device) continue;
        const auto caps = d.find("caps");
        if (caps != d.end() && caps->is_object()) {
            if (const auto ic = caps->find("input_controlled"); ic != caps->end()) return ic->dump();
        }
        return {};
    }
    return {};
}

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

std::string ctl_safe_code(const std::string& reason) {
    if (reason.empty() || reason.size() > 32) return "error";
    for (char c : reason) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return "error";
    }
    return reason;
}

KvmController::KvmController(std::shared_ptr<CtlShared> shared, CtlPorts ports)
    : m_shared(std::move(shared)),
      m_ports(std::move(ports)),
      m_devices_checked_at(now()),
      m_monitors_checked_at(m_devices_checked_at) {}

void KvmController::emit(const std::string& event, const nlohmann::json& payload) const {
    if (m_ports.emit) m_ports.emit(event, payload);
}

void KvmController::tray() const {
    (void)link_states_rebuild();
    if (m_ports.tray_refresh)
        m_ports.tray_refresh(status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void KvmController::audit(std::string event, std::string role, std::int64_t device, std::string name,
                          std::string reason) const {
    if (!m_ports.audit) return;
    m_ports.audit(kvm::session::kvm_audit_row(std::move(event), std::move(role), device, std::move(name),
                                     std::move(reason), 0, m_ports.clock->wall()));
}

KvmSession* KvmController::find(const std::string& id) {
    const auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : &it->second;
}
const KvmSession* KvmController::find(const std::string& id) const {
    const auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : &it->second;
}
KvmSession* KvmController::session_of_device(std::int64_t device, bool controlled) {
    for (auto& [id, s] : m_sessions) {
        if (s.device_id == device && s.controlled == controlled) return &s;
    }
    return nullptr;
}

bool KvmController::handle(KvmEvent event) {
    return std::visit(
        [this](auto& e) -> bool {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::EdgeCross>) {
                on_edge_cross(e);
            } else if constexpr (std::is_same_v<T, ev::HotkeySwitch>) {
                on_hotkey(e.device);
            } else if constexpr (std::is_same_v<T, ev::NumberHotkey>) {
                on_number_hotkey(e.n);
            } else if constexpr (std::is_same_v<T, ev::SceneHotkey>) {
                on_scene_hotkey(e.scene);
            } else if constexpr (std::is_same_v<T, ev::ScenesChanged>) {
                on_scenes_changed();
            } else if constexpr (std::is_same_v<T, ev::MonitorsQuery>) {
                auto list = on_monitors(e.force);
                if (e.reply) e.reply(std::move(list));
            } else if constexpr (std::is_same_v<T, ev::EmergencyChord>) {
                on_chord();
            } else if constexpr (std::is_same_v<T, ev::CaptureError>) {
                on_capture_error(e.text);
            } else if constexpr (std::is_same_v<T, ev::GrabLost>) {
                if (m_target) {
                    k_log.warn("kvm: klavye/işaretçi yakalaması kaybedildi, yerele dönülüyor");
                    leave_target(0, std::nullopt);
                    emit_error("capture_failed");
                }
            } else if constexpr (std::is_same_v<T, ev::ServerSignal>) {
                on_server_signal(e.kind, e.payload);
            } else if constexpr (std::is_same_v<T, ev::SessionOpened>) {
                if (e.session.controlled && m_dropped_requests.erase(e.session.id)) {
                    k_log.info("kvm: oturum kapatıldıktan sonra kabul edilen istek kapatıldı");
                    if (e.session.injector_finish) e.session.injector_finish();
                    plane_send(e.session, PlaneClose{0});
                    return true;
                }
                if (const KvmSession* known = find(e.session.id);
                    known && (known->controlled != e.session.controlled || known->device_id != e.session.device_id)) {
                    // The service named another session of this table: the one there keeps it.
                    k_log.warn("kvm: oturum {} zaten başka bir cihazla açık; yenisi kapatıldı", e.session.id);
                    if (e.session.injector_finish) e.session.injector_finish();
                    plane_send(e.session, PlaneClose{0});
                    return true;
                }
                if (!e.session.controlled && !outgoing_admit(e.session)) return true;
                // Input is made here again: a later refusal is news, whatever its reason.
                if (e.session.controlled) m_notices_shown.erase("refused_here");
                std::string id = e.session.id;
                if (!e.session.created_at) e.session.created_at = now();
                if (!e.session.active_at) e.session.active_at = now();
                m_sessions.insert_or_assign(id, std::move(e.session));
                layout_refresh();  // a peer with an outgoing session may now be an edge's target
                tray();
            } else if constexpr (std::is_same_v<T, ev::SessionMessages>) {
                const KvmSession* s = find(e.session_id);
                const bool peer_controls = s ? s->controlled : false;
                route_input(e.session_id, peer_controls, e.msgs);
            } else if constexpr (std::is_same_v<T, ev::SessionEstablished>) {
                if (KvmSession* s = find(e.session_id)) {
                    s->established = true;
                    s->active_at = now();
                    s->lost_at.reset();
                }
            } else if constexpr (std::is_same_v<T, ev::SessionStarted>) {
                if (KvmSession* s = find(e.session_id)) {
                    s->state = s->controlled ? 5 : 3;
                    s->started_at = now();
                    if (s->controlled) {
                        audit("start", "target", s->device_id, s->name, "");
                        if (!s->watched && !m_watch_capture && !m_shared->capture_ref() && m_ports.capture_start) {
                            auto watch = m_ports.capture_start(k_capture_watch);
                            if (watch) {
                                m_watch_capture = *watch;
                            } else {
                                k_log.warn("kvm: izleme yakalaması yok: {}", watch.error());
                                emit_error("no_emergency");
                                end_control(e.session_id, true, 4, "no_emergency", true, true);
                            }
                        }
                    } else {
                        outgoing_started(*s);
                        view_session_ready(e.session_id);
                    }
                    tray();
                }
            } else if constexpr (std::is_same_v<T, ev::SessionLost>) {
                if (KvmSession* s = find(e.session_id)) {
                    s->lost_at = now();
                    if (s->state >= 1 && s->state <= 4) s->state = 1;
                }
            } else if constexpr (std::is_same_v<T, ev::SessionRoundTrip>) {
                if (KvmSession* s = find(e.session_id)) s->rtt_ms = e.ms;
            } else if constexpr (std::is_same_v<T, ev::InputRequest>) {
                auto refused = admit_request(e.device);
                if (e.reply) e.reply(std::move(refused));
            } else if constexpr (std::is_same_v<T, ev::ConnectFailed>) {
                on_connect_failed(e);
            } else if constexpr (std::is_same_v<T, ev::EndControl>) {
                on_session_ended(e.session_id, e.reason);
            } else if constexpr (std::is_same_v<T, ev::InputRefused>) {
                on_input_refused(e);
            } else if constexpr (std::is_same_v<T, ev::LayoutChanged>) {
                m_layout_doc = std::move(e.doc);
                numbers_publish();
                layout_refresh();
                const auto member = [&](const char* key) {
                    return m_layout_doc->is_object() && m_layout_doc->contains(key) ? nlohmann::json((*m_layout_doc)[key])
                                                                                   : nlohmann::json();
                };
                emit("kvm:layout-changed", {{"version", member("version")}, {"layout", member("layout")}});
            } else if constexpr (std::is_same_v<T, ev::DevicesFetched>) {
                {
                    std::lock_guard lock(m_shared->devices_mutex);
                    m_shared->device_list = std::move(e.devices);
                }
                layout_refresh();
            } else if constexpr (std::is_same_v<T, ev::DisplayChanged>) {
                m_bounds_changed_at = now() + std::chrono::milliseconds(1500);
            } else if constexpr (std::is_same_v<T, ev::DesktopBoundsChanged>) {
                layout_refresh();
                tray();
            } else if constexpr (std::is_same_v<T, ev::UserStop>) {
                std::vector<std::string> ids;
                for (const auto& [id, s] : m_sessions) {
                    if (s.device_id == e.device) ids.push_back(id);
                }
                for (const auto& id : ids) end_control(id, true, 0, "user", true, true);
                view_pending_drop(e.device, "user");  // its session may still come up
                mark_user_stopped(e.device, false);
            } else if constexpr (std::is_same_v<T, ev::EmergencyRearm>) {
                {
                    std::lock_guard lock(m_shared->route.mutex);
                    m_shared->route.state.paused_until.reset();
                }
                m_emergency_active = false;
                tray();
            } else if constexpr (std::is_same_v<T, ev::StopSession>) {
                const KvmSession* s = find(e.session_id);
                if (s) {
                    const std::int64_t device = s->device_id;
                    end_control(e.session_id, true, 0, "user", true, true);
                    mark_user_stopped(device, false);
                    capture_zones_apply();
                }
                tray();
            } else if constexpr (std::is_same_v<T, ev::Resume>) {
                std::optional<std::string> result;
                if (!e.device) {
                    leave_target(0, std::nullopt);
                } else {
                    result = resume_control(*e.device);
                }
                if (e.reply) e.reply(std::move(result));
            } else if constexpr (std::is_same_v<T, ev::StatusQuery>) {
                if (e.reply) e.reply(status());
            } else if constexpr (std::is_same_v<T, ev::Refresh>) {
                m_capture_retry_at.reset();
                // One under way keeps its start: it is marked for another, and a lost or failed one still
                // waits its interval.
                if (!m_registration_in_flight) m_registration_started_at.reset();
                registration_outdated();
                reconcile();
                layout_refresh();
                tray();
            } else if constexpr (std::is_same_v<T, ev::ConnectDevice>) {
                auto result = switch_to(e.device, false, SwitchOrigin::Explicit);
                if (e.reply) e.reply(std::move(result));
            } else if constexpr (std::is_same_v<T, ev::ConnectFinished>) {
                on_connect_finished(e.device, e.request);
            } else if constexpr (std::is_same_v<T, ev::ControlRequestDone>) {
                m_inflight_requests.erase(e.session_id);
                if (e.refused) note_refused(std::move(*e.refused));
                tray();
            } else if constexpr (std::is_same_v<T, ev::GrantChanged>) {
                if (e.device == 0)
                    m_refused_requests.clear();
                else
                    m_refused_requests.erase(e.device);
                on_grant_change(e.device);
            } else if constexpr (std::is_same_v<T, ev::Registered>) {
                m_registration_in_flight = false;
                const bool reset = std::exchange(m_registration_was_reset, false);
                if (e.error) {
                    k_log.warn("kvm: kayıt başarısız: {}", *e.error);
                    m_last_error = *e.error;
                } else {
                    k_log.info("kvm: cihaz anahtarı ve yetenekler sunucuya kaydedildi");
                    // Screens that changed meanwhile are registered again at the next reconciliation.
                    m_registration_current = !reset;
                    if (reset) m_registration_started_at.reset();
                    m_last_error.reset();
                    published_upkeep(reset);
                }
                tray();
            } else if constexpr (std::is_same_v<T, ev::OpenView>) {
                auto answer = open_view(e);
                if (e.reply) e.reply(std::move(answer));
            } else if constexpr (std::is_same_v<T, ev::ViewInput>) {
                auto answer = on_view_input(e.device, std::move(e.msgs));
                if (e.reply) e.reply(std::move(answer));
            } else if constexpr (std::is_same_v<T, ev::SignedOut>) {
                view_mode_off();
                std::vector<std::string> ids;
                for (const auto& [id, s] : m_sessions) ids.push_back(id);
                for (const auto& id : ids) end_control(id, true, 0, "user", true, true);
                // Requests still waiting for an answer are refused; none opens a session afterwards.
                for (const auto& id : m_inflight_requests) {
                    if (m_ports.reject_denied) m_ports.reject_denied(id);
                    m_dropped_requests.insert(id);
                }
                m_inflight_requests.clear();
                m_refused_requests.clear();
                capture_zones_apply();
                tray();
                if (e.done) e.done();
            } else if constexpr (std::is_same_v<T, ev::Shutdown>) {
                view_mode_off();
                std::vector<std::string> ids;
                for (const auto& [id, s] : m_sessions) ids.push_back(id);
                for (const auto& id : ids) end_control(id, true, 0, "shutdown", true, true);
                return false;
            }
            return true;
        },
        event);
}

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
        return t >= entry.second.until || device_input_detail(devices, entry.first) != entry.second.detail;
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

void KvmController::on_grant_change(std::int64_t device) {
    std::vector<std::string> revoked;
    for (const auto& [id, s] : m_sessions) {
        if (device != 0 && s.device_id != device) continue;
        if (m_ports.grant_holds && !m_ports.grant_holds(s.device_id, s.peer_key, s.controlled))
            revoked.push_back(id);
    }
    for (const auto& id : revoked) {
        const KvmSession& s = m_sessions.at(id);
        k_log.info("kvm: cihaz {} ile oturum {}: izin geri alındı → bitiyor", s.device_id, id);
        audit("revoked", s.controlled ? "target" : "controller", s.device_id, s.name, "grant");
        end_control(id, true, 5, "revoked", true, true);
    }
    reconcile();
    layout_refresh();
    tray();
}

void KvmController::note_refused(kvm::session::RefusedPeer peer) {
    const std::int64_t device = peer.device_id;
    if (!m_refused_requests.contains(device) && m_refused_requests.size() >= k_refused_kept) {
        const auto oldest = std::min_element(m_refused_requests.begin(), m_refused_requests.end(),
                                             [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        m_refused_requests.erase(oldest);
    }
    m_refused_requests.insert_or_assign(device, Refusal{std::move(peer), now()});
}

std::vector<kvm::session::RefusedPeer> KvmController::refused_lately() {
    std::vector<kvm::session::RefusedPeer> out;
    const CtlTime at = now();
    for (auto it = m_refused_requests.begin(); it != m_refused_requests.end();) {
        if (at - it->second.at >= k_refused_quiet) {
            it = m_refused_requests.erase(it);
        } else {
            out.push_back(it->second.peer);
            ++it;
        }
    }
    return out;
}

void KvmController::on_server_signal(const std::string& kind, const nlohmann::json& payload) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (!payload.is_object()) return std::nullopt;
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::string sid = text("sessionId").value_or("");
    if (kind == "KvmSessionRequest") {
        if (!m_shared->settings_copy().controllable) {
            if (!sid.empty() && m_ports.reject_denied) m_ports.reject_denied(sid);
            return;
        }
        if (sid.empty() || m_sessions.contains(sid) || m_inflight_requests.contains(sid)) return;
        const bool busy = std::any_of(m_sessions.begin(), m_sessions.end(),
                                      [](const auto& entry) { return entry.second.state == 5; }) ||
                          !m_inflight_requests.empty() || m_target.has_value();
        if (!m_ports.control_request) return;
        m_inflight_requests.insert(sid);
        m_dropped_requests.erase(sid);  // a new request under the id: the one dropped at sign-out is over
        m_ports.control_request(sid, payload, busy, refused_lately());
    } else if (kind == "KvmSessionAccepted") {
        if (KvmSession* s = find(sid); s && s->state == 1) s->state = 2;
        tray();
    } else if (kind == "KvmSessionRejected") {
        // Only this computer's own requests are refused by their target; a peer driving this one ends.
        if (const KvmSession* known = find(sid); !known || known->controlled) return;
        const std::string reason = text("reason").value_or("denied");
        // A late refusal of a session this computer drives gives its keys, buttons and pointer back.
        if (m_target && m_target->session_id == sid) leave_target(0, std::nullopt);
        const auto it = m_sessions.find(sid);
        if (it == m_sessions.end()) return;
        KvmSession s = std::move(it->second);
        m_sessions.erase(it);
        audit("reject", "controller", s.device_id, s.name, reason);
        emit("kvm:rejected", {{"deviceId", s.device_id}, {"name", s.name}, {"reason", reason}});
        plane_send(s, PlaneClose{0});
        if (s.established) layout_refresh();  // its edges go with the session
        if (m_ports.live_clear) m_ports.live_clear(sid);
        tray();
    } else if (kind == "KvmSessionEnded") {
        const KvmSession* s = find(sid);
        if (!s) return;
        const std::string reason = ctl_safe_code(text("reason").value_or("ended"));
        if (reason == "replaced") {
            end_control(sid, false, 0, reason, false, false);
            return;
        }
        if (const auto code = kvm_relay_error_text(reason)) emit_error(*code);
        const std::int64_t device = s->device_id;
        end_control(sid, false, 0, reason, false, true);
        if (reason == "emergency" || reason == "user") mark_user_stopped(device, true);
    } else if (kind == "KvmDevicesChanged") {
        if (m_ports.devices_refresh) m_ports.devices_refresh();
        std::optional<std::int64_t> device;
        if (payload.is_object()) {
            if (const auto it = payload.find("deviceId"); it != payload.end() && it->is_number_integer()) {
                device = it->get<std::int64_t>();
            }
        }
        const auto flag = [&](const char* key) {
            const auto it = payload.is_object() ? payload.find(key) : payload.end();
            return it != payload.end() && it->is_boolean() && it->get<bool>();
        };
        bool key_changed = false;
        if (device && flag("keyChanged")) {
            key_changed = true;
            std::optional<std::int64_t> self;
            {
                std::lock_guard lock(m_shared->identity_mutex);
                self = m_shared->self_device_id;
            }
            if (self != device) audit("key_changed", "", *device, "", "server_key_changed");
            std::vector<std::string> ids;
            for (const auto& [id, s] : m_sessions) {
                if (s.device_id == *device) ids.push_back(id);
            }
            for (const auto& id : ids) end_control(id, true, 5, "key_changed", true, true);
        }
        emit("kvm:devices-changed", {{"deviceId", device ? nlohmann::json(*device) : nlohmann::json()},
                                     {"keyChanged", key_changed},
                                     {"capsChanged", flag("capsChanged")}});
        layout_refresh();
    } else if (kind == "KvmLayoutChanged") {
        // This device's layout changed on the service; a change naming no device matters while this
        // device has none there (its layout is seeded from the account's).
        std::optional<std::int64_t> device;
        if (payload.is_object()) {
            if (const auto it = payload.find("deviceId"); it != payload.end() && it->is_number_integer())
                device = it->get<std::int64_t>();
        }
        std::optional<std::int64_t> self;
        {
            std::lock_guard lock(m_shared->identity_mutex);
            self = m_shared->self_device_id;
        }
        const bool mine = device ? device == self : (m_ports.layout_absent && m_ports.layout_absent());
        if (mine && m_ports.layout_reload) m_ports.layout_reload();
    } else if (kind == "__clip_sent") {
        KvmSession* s = find(text("sid").value_or(""));
        const std::string hex = text("sha").value_or("");
        if (!s || hex.size() != 64) return;
        std::array<std::uint8_t, 32> digest{};
        for (std::size_t i = 0; i < 32; ++i) {
            const auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return;
            digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        s->clip_in_digest = digest;
    }
}

// ---- errors and capture ----

void KvmController::emit_error(const std::string& code) {
    m_last_error = code;
    if (!m_error_throttle.admit(code, now())) return;
    emit("kvm:error", {{"code", code}, {"message", code}});
}

void KvmController::on_capture_error(const std::string& text) {
    k_log.warn("kvm: yakalama kaybı: {}", text);
    if (m_target) leave_target(0, std::nullopt);
    if (text != "fatal" && text != "denied") return;
    view_mode_off();
    m_capture_retry_at = text == "fatal" ? now() : now() + seconds(31'536'000);
    emit_error(text == "denied" ? "wayland_denied" : "capture_failed");
    tray();
}

void KvmController::view_mode_off() {
    if (m_target) leave_target(0, std::nullopt);
    std::shared_ptr<CapturePort> cap;
    {
        std::lock_guard lock(m_shared->capture_mutex);
        cap = std::move(m_shared->capture);
    }
    if (cap) cap->stop();
}

void KvmController::on_input_refused(const ev::InputRefused& e) {
    const KvmSession* s = find(e.session_id);
    const std::string& name = s ? s->name : e.name;
    k_log.warn("kvm: oturum {}: {} girmek istedi, girdi üretilemiyor ({}) → reddedildi", e.session_id, name, e.reason);
    if (m_ports.caps_recheck) m_ports.caps_recheck();
    auto& shown = m_notices_shown["refused_here"];
    if (shown == e.reason) return;
    shown = e.reason;
    emit("kvm:notice", {{"code", "input_refused_here"}, {"name", name}, {"reason", e.reason}});
}

void KvmController::local_capture_start() {
    if (!m_ports.capture_start) return;
    auto started = m_ports.capture_start(k_capture_full);
    if (!started) {
        k_log.warn("kvm: yakalama başlatılamadı: {}", started.error());
        m_capture_retry_at = now();
        const std::string code =
            started.error().find("permission") != std::string::npos ? "permission" : "capture_failed";
        auto& shown = m_notices_shown["capture"];
        if (shown != code) {
            shown = code;
            emit_error(code);
        } else {
            m_last_error = code;
        }
        return;
    }
    const auto cap = *started;
    const DesktopRect bounds = cap->desktop_bounds();
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.desktop_bounds = bounds;
    }
    {
        std::lock_guard lock(m_shared->capture_mutex);
        m_shared->capture = cap;
    }
    layout_refresh();
    m_notices_shown.erase("capture");
    k_log.info("kvm: yakalama başladı");
}

// ---- stops ----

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

// ---- target ----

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
        s->entered = true;  // the peer may now offer its clipboard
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

void KvmController::announce_focus(std::int64_t device, std::uint8_t mode) const {
    if (m_ports.focus_announce) m_ports.focus_announce(device, mode);
}

void KvmController::announce_local(std::int64_t left) const {
    std::optional<std::int64_t> self;
    std::optional<std::string> fingerprint;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
        if (self) fingerprint = m_shared->self_fingerprint;
    }
    // Unregistered, this computer has no id of its own to name: the device left stands in, so the
    // media still lets go of it.
    announce_focus(self.value_or(left), 0);
}

bool KvmController::emergency_paused() {
    std::lock_guard lock(m_shared->route.mutex);
    const auto& paused = m_shared->route.state.paused_until;
    return paused && now() < *paused;
}

void KvmController::on_edge_cross(const ev::EdgeCross& e) {
    std::shared_ptr<const EdgeMap> map;
    {
        std::lock_guard lock(m_shared->route.mutex);
        auto& route = m_shared->route.state;
        route.cross_posted = false;
        if (!route.edge_switch || (route.paused_until && now() < *route.paused_until)) return;
        map = route.edge_map;
    }
    if (!map) return;
    // Posted before a monitor change, the push still has to lie on that side of that screen.
    if (!map->local || e.local_screen >= map->local->screens.size() ||
        !kvm_exit_on_side(map->local->screens[e.local_screen], e.side, kvm::input::Point{e.x, e.y}))
        return;
    const auto crossing = kvm_edge_cross(*map, e.local_screen, e.side, e.x, e.y);
    if (!crossing) return;
    const auto err = enter_remote(crossing->target, crossing->entering, crossing->pos,
                                  kvm::input::Point{crossing->x, crossing->y});
    if (err && *err == "no_session" && session_of_device(crossing->target, false)) {
        // The session is still coming up: the pointer waits here.
        std::optional<std::int64_t> self;
        {
            std::lock_guard lock(m_shared->identity_mutex);
            self = m_shared->self_device_id;
        }
        hop_wait_notice(crossing->target, self.value_or(0));
        return;
    }
    if (err && *err != "stopped") emit_error(*err);
    if (!err && m_target) m_target->return_point = kvm::input::Point{e.x, e.y};
}

// ---- failures reported by the connect road ----

void KvmController::on_connect_failed(const ev::ConnectFailed& e) {
    if (e.end == ev::ConnectEnd::Failed) {
        k_log.warn("kvm: {}", e.reason);
        emit_error(e.reason);
        tray();
        return;
    }
    audit("reject", "controller", e.device, e.name, e.reason);
    view_pending_drop(e.device, e.reason);
    if (const auto shown = kvm_failure_code(e.reason, std::nullopt)) {
        emit("kvm:connect-failed",
             {{"deviceId", e.device}, {"name", e.name}, {"reason", shown->code}, {"repair", shown->repair}});
    }
    emit("kvm:rejected", {{"deviceId", e.device}, {"name", e.name}, {"reason", e.reason}});
    if (e.reason == "key_changed" && m_key_change_notified.insert(e.device).second) {
        emit("kvm:notice", {{"code", "key_changed"}, {"deviceId", e.device}, {"name", e.name}});
    }
    if (e.reason == "key_changed" || e.reason == "not_granted") layout_refresh();
    tray();
}

// ---- the input-channel dispatcher ----

void KvmController::route_input(const std::string& session_id, bool peer_controls,
                                std::vector<kvm::input::InputMsg>& batch) {
    for (auto& msg : batch) {
        const bool ended = std::visit(
            [&](auto& m) -> bool {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, in::Enter>) {
                    if (KvmSession* s = find(session_id); s && peer_controls) s->entered = true;
                } else if constexpr (std::is_same_v<T, in::ReleaseAll>) {
                    // The controlling peer took its pointer back: this computer's clipboard goes to it.
                    if (peer_controls && (m.reason == 0 || m.reason == 2)) clipboard_handover(session_id);
                } else if constexpr (std::is_same_v<T, in::Leave>) {
                    if (!peer_controls) on_edge_exit(session_id, m);
                } else if constexpr (std::is_same_v<T, in::InputState>) {
                    if (!peer_controls) on_peer_status(session_id, m);
                } else if constexpr (std::is_same_v<T, in::End>) {
                    return on_end(session_id, peer_controls, m.code);
                } else if constexpr (std::is_same_v<T, in::ClipOffer>) {
                    on_clip_offer(session_id, m);
                } else if constexpr (std::is_same_v<T, in::ClipChunk>) {
                    on_clip_chunk(session_id, m);
                } else if constexpr (std::is_same_v<T, in::ClipResult>) {
                    // Only the answer to this side's last offer, once: the peer cannot flood the page.
                    KvmSession* s = find(session_id);
                    if (!s || m.id == 0 || m.id != s->clip_seq || s->clip_answered == m.id) return false;
                    s->clip_answered = m.id;
                    emit("kvm:clipboard", {{"direction", "out"}, {"ok", m.accepted}});
                } else if constexpr (std::is_same_v<T, in::Grants>) {
                    if (const KvmSession* s = find(session_id); s && m_ports.grants_apply) {
                        m_ports.grants_apply(s->device_id, m.bytes);
                    }
                }
                return false;
            },
            msg);
        if (ended) return;  // the rest of the batch is dropped unread
    }
}

void KvmController::on_peer_status(const std::string& session_id, const kvm::input::InputState& st) {
    KvmSession* s = find(session_id);
    if (st.state != 7) {
        if (s) s->remote_status = st.state;
        k_log.info("kvm: hedef durumu {} (oturum {})", st.state, session_id);
        if (st.state != 0 && m_target && m_target->session_id == session_id) {
            leave_target(3, std::nullopt);
            emit("kvm:notice", {{"code", "remote_secure"}, {"name", s ? s->name : ""}, {"status", st.state}});
        }
        return;
    }
    const FailureText f = peer_failure_text(st.extra);
    if (!f.entry_refused) {
        k_log.warn("kvm: hedef oturumu kuramadı: {} (oturum {})", f.text, session_id);
        if (s) s->end_reason = f.text;
        return;
    }
    if (!s) return;
    const std::int64_t device = s->device_id;
    if (m_target && m_target->session_id == session_id) leave_target(0, std::nullopt);
    // The same refusal while it still blocks the device was told already: a peer repeating it gets
    // no notice, log line or layout work a message.
    if (const auto gate = m_permission_gate.find(device);
        gate != m_permission_gate.end() && gate->second.reason == f.text && now() < gate->second.until)
        return;
    k_log.warn("kvm: cihaz {} girişi reddetti: {} (oturum {}) → yerele dönülüyor", device, f.text,
               session_id);
    std::string detail;
    {
        std::lock_guard lock(m_shared->devices_mutex);
        detail = device_input_detail(m_shared->device_list, device);
    }
    m_permission_gate[device] = PermissionGate{f.text, std::move(detail), now() + seconds(60)};
    emit("kvm:notice", {{"code", "no_input"}, {"deviceId", device}, {"reason", f.text}});
    layout_refresh();
}

bool KvmController::on_end(const std::string& session_id, bool peer_controls, std::uint8_t code) {
    const KvmSession* s = find(session_id);
    if (!peer_controls && code == 6 && s && s->established) {
        k_log.info("kvm: oturum {} hedefte yeni girdi kanalına devredildi", session_id);
        end_control(session_id, true, 6, "replaced", false, false);
        return true;
    }
    const std::optional<std::int64_t> device = s ? std::optional(s->device_id) : std::nullopt;
    end_control(session_id, false, 0, end_reason_word(code), true, true);
    if (device && (code == 0 || code == 1)) mark_user_stopped(*device, true);
    return true;
}

// ---- clipboard ----

bool KvmController::clipboard_permitted(const std::string& session_id) const {
    const KvmSession* s = find(session_id);
    if (!s || !m_ports.clipboard_permitted) return false;
    return m_ports.clipboard_permitted(s->device_id, s->peer_key, s->controlled);
}

void KvmController::on_clip_offer(const std::string& session_id, const kvm::input::ClipOffer& offer) {
    const kvm::session::Settings settings = m_shared->settings_copy();
    const std::size_t limit = std::size_t{settings.clip_max_kib} * 1024;
    const bool permitted = clipboard_permitted(session_id);
    KvmSession* s = find(session_id);
    if (!s) return;
    const bool crossed = std::exchange(s->entered, false);
    if (offer.kind == 1 && settings.clipboard && permitted && crossed && offer.total <= limit) {
        ClipIn in;
        in.buffer.reserve(offer.total);
        in.expected = offer.total;
        in.digest = offer.digest;
        in.id = offer.id;
        s->clip_in = std::move(in);
        return;
    }
    // An offer without a crossing belongs to no switch: the transfer of the last one goes on.
    if (crossed) s->clip_in.reset();
    plane_send(*s, PlaneBatch{{in::ClipResult{offer.id, false}}});
    if (!crossed) {
        if (permitted) {
            k_log.info("kvm: geçişsiz pano teklifi reddedildi");
        } else {
            k_log.info("kvm: pano teklifi reddedildi (Pano izni yok)");
        }
    } else if (!permitted) {
        k_log.info("kvm: pano teklifi reddedildi (Pano izni yok)");
    } else if (settings.clipboard && offer.kind == 1 && offer.total > limit) {
        emit("kvm:clipboard", {{"direction", "in"}, {"ok", false}, {"reason", "too_large"}});
    }
}

void KvmController::on_clip_chunk(const std::string& session_id, kvm::input::ClipChunk& chunk) {
    KvmSession* s = find(session_id);
    if (!s || !s->clip_in || s->clip_in->id != chunk.id) return;
    ClipIn& t = *s->clip_in;
    const std::uint64_t end = std::uint64_t{chunk.offset} + chunk.data.size();
    bool ok = chunk.offset == t.buffer.size() && end <= t.expected;
    if (ok) {
        t.buffer.insert(t.buffer.end(), chunk.data.begin(), chunk.data.end());
        if (t.buffer.size() < t.expected) return;
    }
    ClipIn done = std::move(*s->clip_in);
    s->clip_in.reset();
    std::array<std::uint8_t, 32> digest{};
    if (ok) {
        const std::string_view text(reinterpret_cast<const char*>(done.buffer.data()), done.buffer.size());
        digest = sync::sha256_digest(done.buffer);
        ok = is_utf8(text) && std::memcmp(digest.data(), done.digest.data(), 8) == 0;
    }
    plane_send(*s, PlaneBatch{{in::ClipResult{done.id, ok}}});
    if (!ok) {
        emit("kvm:clipboard", {{"direction", "in"}, {"ok", false}, {"reason", "corrupt"}});
        return;
    }
    k_log.info("kvm: pano alındı ({} bayt, özet doğrulandı)", done.buffer.size());
    s->clip_in_digest = digest;
    if (m_ports.clipboard_apply) m_ports.clipboard_apply(std::string(done.buffer.begin(), done.buffer.end()));
}

void KvmController::clipboard_handover(const std::string& session_id) {
    // Copied files go over the link's file channel, which holds its own grant and privacy checks;
    // the checks below are the text's.
    if (const KvmSession* s = find(session_id); s && s->link && m_ports.clipboard_files_offer)
        m_ports.clipboard_files_offer(s->device_id);
    const kvm::session::Settings settings = m_shared->settings_copy();
    if (!settings.clipboard) return;
    if (!clipboard_permitted(session_id)) return;
    KvmSession* s = find(session_id);
    if (!s) return;
    if (s->controlled && m_ports.secure_unlocked && m_ports.secure_unlocked()) {
        emit("kvm:clipboard", {{"direction", "out"}, {"ok", false}, {"reason", "secure_session"}});
        return;
    }
    const std::uint32_t offer_id = ++s->clip_seq;
    if (m_ports.clipboard_send) {
        m_ports.clipboard_send(ClipSendJob{session_id, s->plane, s->clip_in_digest,
                                           std::size_t{settings.clip_max_kib} * 1024, offer_id});
    }
}

// ---- layout, edges, zones ----

std::optional<LayoutTable> KvmController::layout_table() const {
    if (!m_layout_doc) return std::nullopt;
    const auto member = m_layout_doc->is_object() ? m_layout_doc->find("layout") : m_layout_doc->end();
    return kvm_layout_json_read(member != m_layout_doc->end() ? *member : nlohmann::ordered_json());
}

std::map<std::int64_t, std::vector<DeviceScreen>> KvmController::layout_screens(std::int64_t self) {
    std::map<std::int64_t, std::vector<DeviceScreen>> screens;
    {
        std::lock_guard lock(m_shared->devices_mutex);
        screens = kvm_device_screens(m_shared->device_list);
    }
    // This computer's own screens: its monitors as last read, else as the service lists them, else
    // its desktop.
    if (m_known_monitors && !m_known_monitors->empty()) screens[self] = kvm_screens_from_monitors(*m_known_monitors);
    if (auto& own = screens[self]; own.empty()) {
        std::lock_guard lock(m_shared->route.mutex);
        const DesktopRect b = m_shared->route.state.desktop_bounds;
        if (b.w > 0) own.push_back({"0", b.x, b.y, b.w, b.h});
    }
    return screens;
}

void KvmController::layout_refresh() {
    std::optional<std::int64_t> self;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
    }
    std::shared_ptr<const EdgeMap> published;
    // The router's screens, in the order the edge map numbers them.
    std::vector<PixelRect> local_rects;
    const std::optional<LayoutTable> table = layout_table();
    if (self && table) {
        std::map<std::int64_t, std::vector<DeviceScreen>> screens = layout_screens(*self);
        std::set<std::int64_t> controllable;
        // A peer can be a target only with a running outgoing session whose key decoded.
        for (const auto& [sid, s] : m_sessions) {
            if (!s.controlled && s.peer_key) controllable.insert(s.device_id);
        }
        const std::vector<DeviceScreen> local = std::move(screens[*self]);
        for (const auto& l : local) local_rects.push_back({l.x, l.y, l.w, l.h});
        screens.erase(*self);
        EdgeMap map = kvm_edges_build(*table, *self, local, screens,
                                      [&](std::int64_t device) { return controllable.contains(device); });
        // A device a scene window shows is reached there, not over an edge.
        if (m_ports.scene_shown_devices) kvm_edges_drop_targets(map, m_ports.scene_shown_devices());
        published = std::make_shared<EdgeMap>(std::move(map));
    }
    if (!published && m_known_monitors) {
        for (const auto& m : kvm_screens_from_monitors(*m_known_monitors))
            local_rects.push_back({m.x, m.y, m.w, m.h});
    }
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.edge_map = published;
        m_shared->route.state.local_monitors = std::move(local_rects);
    }
    capture_zones_apply();
    exits_refresh();
}

std::vector<CaptureZone> KvmController::capture_zones() {
    std::vector<CaptureZone> zones;
    for (const auto& [id, s] : m_sessions) {
        if (s.controlled) return zones;
    }
    if (m_released_at && (now() < *m_released_at || now() - *m_released_at < seconds(3))) return zones;
    std::shared_ptr<const EdgeMap> map;
    {
        std::lock_guard lock(m_shared->route.mutex);
        map = m_shared->route.state.edge_map;
    }
    if (!map) return zones;
    for (const EdgeZone& z : kvm_edge_zones(*map)) {
        if (z.side < 2) {
            zones.push_back({z.side == 0 ? z.screen.x : z.screen.x + z.screen.w - 1, z.start, 1,
                             z.end - z.start, z.side});
        } else {
            zones.push_back({z.start, z.side == 2 ? z.screen.y : z.screen.y + z.screen.h - 1, z.end - z.start,
                             1, z.side});
        }
    }
    return zones;
}

void KvmController::capture_zones_apply() {
    const auto cap = m_shared->capture_ref();
    if (!cap) return;
    cap->zones(capture_zones());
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

std::string_view kvm_via_word(std::uint8_t path) {
    switch (path) {
        case 1: return "p2p";
        case 2: return "turn";
        case 3: return "relay";
        case 0:
        case 4:
        case 5: return "lan";
        default: return {};
    }
}

std::string KvmController::via(const KvmSession& s) const {
    if (s.link && m_ports.link_path) {
        if (const auto now_path = m_ports.link_path(s.device_id)) {
            const auto word = kvm_via_word(*now_path);
            if (!word.empty()) return std::string(word);
        }
    }
    const auto word = kvm_via_word(s.path);
    return word.empty() ? std::string(s.link ? "lan" : "relay") : std::string(word);
}

nlohmann::ordered_json KvmController::status() const {
    using oj = nlohmann::ordered_json;
    const kvm::session::Settings settings = m_shared->settings_copy();
    std::optional<std::int64_t> self;
    std::optional<std::string> fingerprint;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
        if (self) fingerprint = m_shared->self_fingerprint;
    }
    std::optional<CtlTime> paused;
    {
        std::lock_guard lock(m_shared->route.mutex);
        paused = m_shared->route.state.paused_until;
    }
    const bool capture = static_cast<bool>(m_shared->capture_ref());
    const KvmSession* controller = nullptr;
    oj sessions = oj::array();
    for (const auto& [id, s] : m_sessions) {
        if (!controller && s.controlled && s.state == 5) controller = &s;
        static constexpr const char* k_states[] = {"pending", "pending",   "connecting",
                                                   "ready",   "handshake", "controlled"};
        const bool remote = m_target && m_target->session_id == id;
        sessions.push_back({{"sessionId", id},
                            {"deviceId", s.device_id},
                            {"name", s.name},
                            {"role", s.controlled ? "target" : "controller"},
                            {"state", remote ? "remote" : k_states[std::min<std::size_t>(s.state, 5)]},
                            {"via", via(s)},
                            {"rttMs", s.rtt_ms ? oj(*s.rtt_ms) : oj()}});
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const oj& a, const oj& b) { return a["deviceId"] < b["deviceId"]; });
    const auto peer_of = [](const KvmSession& p) {
        return oj{{"deviceId", p.device_id}, {"name", p.name}, {"platform", p.platform}};
    };
    std::string state = "off";
    oj peer = nullptr;
    if (controller) {
        state = "controlled";
        peer = peer_of(*controller);
    } else if (m_target) {
        state = "remote";
        if (const KvmSession* t = find(m_target->session_id)) peer = peer_of(*t);
    } else if (settings.enabled || settings.controllable) {
        state = "armed";
    }
    oj out = oj::object();
    out["supported"] = capture;
    out["platform"] = "linux";
    out["unsupportedReason"] = nullptr;
    out["canControl"] = settings.enabled && capture;
    out["canBeControlled"] = settings.controllable;
    out["wayland"] = nullptr;
    out["barrierRule"] = "none";
    out["ready"] = self.has_value();
    out["deviceId"] = self ? oj(*self) : oj();
    out["fingerprint"] = fingerprint ? oj(*fingerprint) : oj();
    out["enabled"] = settings.enabled;
    out["controllable"] = settings.controllable;
    out["state"] = state;
    out["peer"] = peer;
    out["sessions"] = std::move(sessions);
    if (paused && *paused > now()) {
        out["edgePausedUntil"] =
            m_ports.clock->unix_millis() +
            std::chrono::duration_cast<std::chrono::milliseconds>(*paused - now()).count();
    } else {
        out["edgePausedUntil"] = nullptr;
    }
    out["emergencyKeys"] = "Ctrl+Alt+Shift+F12";
    out["permissions"] = {
        {"macAccessibility", nullptr}, {"macInputMonitoring", nullptr}, {"restartNeeded", nullptr}};
    out["lastError"] = m_last_error ? oj(*m_last_error) : oj();
    return out;
}

}  // namespace velorn::core::kvm::ctl
