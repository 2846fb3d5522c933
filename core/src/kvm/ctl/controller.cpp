// The controller's state machine: its events handed to their handlers in posting order, and what the
// handlers share (events to the window, the tray, audit rows, the session table).

#include "core/src/kvm/ctl/controller.hpp"

#include <cctype>

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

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

}  // namespace velorn::core::kvm::ctl
