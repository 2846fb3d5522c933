// The switch to a device and what surrounds it on the controller's task: the checks by origin, the
// outgoing request table, the connect road's report, a yielded device's cancelled session, the entry
// once a requested session is up, and the reconnect when a link session drops.

#include "core/src/kvm/ctl/switching.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/device_records.hpp"
#include "core/src/kvm/ctl/failure_codes.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

using std::chrono::seconds;
namespace cr = link::caps_registry;

// How long a no-input reason learnt at a switch stays in force while the record is unchanged.
inline constexpr seconds k_no_input_valid{60};

// An unsupported state that may pass by itself is no lasting reason.
bool passing_condition(std::string_view code) {
    return code.ends_with("_failed") || code.ends_with("_pending") || code.ends_with("_timeout") ||
           code == "kvm_off" || code == "busy" || code == "error" || code == "rate_limited";
}

bool younger_than(CtlTime at, CtlTime now, std::chrono::steady_clock::duration limit) {
    return at > now || now - at < limit;
}

}  // namespace

StopPush kvm_stop_mark_for(UserStops& table, std::int64_t device, SwitchOrigin origin, CtlTime now) {
    const auto it = table.find(device);
    if (it == table.end()) return StopPush::go;
    switch (origin) {
        case SwitchOrigin::Reconnect:
            return StopPush::refuse;
        case SwitchOrigin::Gesture:
            return user_stop_push(table, device, now);
        case SwitchOrigin::View:
            return younger_than(it->second.stopped_at, now, seconds(4)) ? StopPush::refuse : StopPush::go;
        case SwitchOrigin::Explicit:
            table.erase(it);
            return StopPush::go;
    }
    return StopPush::refuse;
}

SessionEndClass kvm_session_end_class(std::string_view reason) {
    if (reason == "user" || reason == "emergency" || reason == "peer_stopped") return {true, true, false};
    if (reason == "user_stopped") return {true, false, false};
    if (reason == "busy" || reason == "local_close" || reason == "replaced") return {};
    return {false, false, true};
}

CapsLookup kvm_caps_lookup(const nlohmann::json& record) {
    if (!record.is_object()) return {};
    const auto link = record.find("link");
    if (link == record.end()) return {};
    const auto parsed = cr::caps_record_from_json(*link);
    if (!parsed) return {};
    const auto cap = parsed->features.find(cr::CapKey::InputControlled);
    if (cap == parsed->features.end()) return {};
    CapsLookup out;
    out.text = cr::cap_to_json_value(cap->second).dump();
    if (const auto* p = std::get_if<cr::CapNeedsPermission>(&cap->second)) {
        out.reason = p->reason.code;
    } else if (const auto* u = std::get_if<cr::CapUnsupported>(&cap->second); u && !passing_condition(u->reason.code)) {
        out.reason = u->reason.code;
    }
    return out;
}

bool kvm_reconnect_due(std::unordered_map<std::int64_t, CtlTime>& times, std::int64_t device, CtlTime now) {
    const auto it = times.find(device);
    if (it != times.end() && (it->second > now || now - it->second <= seconds(10))) return false;
    times[device] = now;
    return true;
}

// ---- the controller's side ----

std::uint8_t KvmController::target_controls_us(std::int64_t device) const {
    for (const auto& [id, s] : m_sessions) {
        if (s.controlled && s.device_id == device) return 2;
    }
    return m_inflight_requests.contains(fmt::format("link:{}", device)) ? 1 : 0;
}

std::optional<std::string> KvmController::switch_to(std::int64_t device, bool enter_when_ready,
                                                    SwitchOrigin origin) {
    if (!m_shared->settings_copy().enabled) return "disabled";
    if (peer_drives_here()) return "busy";
    if (target_controls_us(device) != 0) return "peer_controls_you";
    StopPush push = StopPush::go;
    {
        std::lock_guard lock(m_shared->user_stops.mutex);
        push = kvm_stop_mark_for(m_shared->user_stops.table, device, origin, now());
    }
    if (push == StopPush::refuse_notice) {
        emit("kvm:notice", {{"code", "stopped_push_again"}, {"deviceId", device}, {"name", device_name(device)}});
    }
    if (push != StopPush::go) return "stopped";

    if (origin != SwitchOrigin::View) {
        // A device that says it cannot be controlled, for a reason that lasts, is not asked.
        CapsLookup blocked;
        std::string platform;
        {
            std::lock_guard lock(m_shared->devices_mutex);
            if (const nlohmann::json* record = kvm_record_of(m_shared->device_list, device)) {
                const auto caps = record->find("caps");
                if (caps != record->end() && caps->is_object()) {
                    const auto c = caps->find("controllable");
                    if (c != caps->end() && c->is_boolean() && !c->get<bool>()) blocked = kvm_caps_lookup(*record);
                }
                if (const auto p = record->find("platform"); p != record->end() && p->is_string())
                    platform = p->get<std::string>();
            }
        }
        if (blocked.reason) {
            auto& memo = m_switch.no_input;
            kvm::no_input::kvm_no_input_record(memo, device, *blocked.reason, blocked.text, now() + k_no_input_valid);
            if (kvm::no_input::kvm_no_input_notice_changed(memo, device, blocked.reason)) {
                emit("kvm:notice", {{"code", "target_no_input"},
                                    {"deviceId", device},
                                    {"name", device_name(device)},
                                    {"reason", *blocked.reason},
                                    {"platform", platform}});
            }
            return "target_blocked";
        }
    }

    m_switch.yielded.erase(device);
    if (KvmSession* s = session_of_device(device, false)) {
        if (enter_when_ready && s->state == 3) {
            s->enter_when_ready = false;
            return enter_remote(device, kvm::input::k_side_none, 0, std::nullopt);
        }
        if (enter_when_ready) s->enter_when_ready = true;
        return std::nullopt;  // entered, or not, once the session is up
    }
    if (OutgoingRequest* request = m_switch.requests.fresh(device, now())) {
        request->enter_when_ready = request->enter_when_ready || enter_when_ready;
        return std::nullopt;
    }
    if (!m_ports.connect_start) return "closed";
    if (m_ports.identity_ready) {
        if (auto error = m_ports.identity_ready()) return error;
    }
    const std::uint64_t request = m_switch.requests.begin(device, now(), enter_when_ready);
    k_log.info("kvm: cihaz {} için bağlantı başlatıldı", device);
    m_ports.connect_start(device, enter_when_ready, request);
    tray();
    return std::nullopt;
}

std::optional<std::string> KvmController::resume_control(std::int64_t device) {
    if (target_controls_us(device) == 0) {
        std::lock_guard lock(m_shared->user_stops.mutex);
        m_shared->user_stops.table.erase(device);
    }
    if (const KvmSession* s = session_of_device(device, false)) {
        if (m_target && m_target->session_id == s->id) return std::nullopt;
        if (s->state == 3) return enter_remote(device, kvm::input::k_side_none, 0, std::nullopt);
    }
    return switch_to(device, true, SwitchOrigin::Explicit);
}

bool KvmController::peer_drives_here() const {
    return std::any_of(m_sessions.begin(), m_sessions.end(),
                       [](const auto& entry) { return entry.second.controlled && entry.second.state == 5; });
}

void KvmController::on_hotkey(std::optional<std::int64_t> device) {
    if (peer_drives_here()) return;
    std::optional<std::int64_t> self;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
    }
    if (!device || device == self) {
        leave_target(0, std::nullopt);
        if (device) emit("link:view", {{"kind", "leave"}});
        return;
    }
    if (scene_shows_notice(*device)) return;
    if (const auto presence = hotkey_view_presence(*device)) {
        request_view(*device, *presence);
        return;
    }
    if (auto error = switch_to(*device, true, SwitchOrigin::Gesture); error && *error != "stopped") emit_error(*error);
}

void KvmController::on_connect_finished(std::int64_t device, std::uint64_t request) {
    const auto done = m_switch.requests.finish(device, request);
    if (done && done->enter_when_ready) {
        if (KvmSession* s = session_of_device(device, false)) {
            s->enter_when_ready = true;
            if (s->state == 3) outgoing_started(*s);
        }
    }
    tray();
}

bool KvmController::outgoing_admit(KvmSession& s) {
    const bool yielded = m_switch.yielded.erase(s.device_id) > 0;
    if (yielded || peer_drives_here() || target_controls_us(s.device_id) != 0) {
        k_log.info("kvm: oturum {} → cihaz {} iptal (karşı taraf bu cihazı kontrol ediyor)", s.id, s.device_id);
        plane_send(s, PlaneClose{6});
        if (!s.link && m_ports.end_on_server) m_ports.end_on_server(s.id, "busy");
        tray();
        return false;
    }
    if (const OutgoingRequest* request = m_switch.requests.fresh(s.device_id, now());
        request && request->enter_when_ready) {
        s.enter_when_ready = true;
    }
    return true;
}

void KvmController::outgoing_started(KvmSession& s) {
    if (!std::exchange(s.enter_when_ready, false)) return;
    if (auto error = enter_remote(s.device_id, kvm::input::k_side_none, 0, std::nullopt)) emit_error(*error);
}

void KvmController::on_session_ended(const std::string& session_id, const std::string& reason) {
    const KvmSession* s = find(session_id);
    if (!s) return;
    k_log.info("kvm: bağlantı kapandı: {} (sunucu bitirdi: false)", reason);
    if (reason == "replaced") {
        end_control(session_id, false, 0, reason, false, false);
        return;
    }
    const std::int64_t device = s->device_id;
    const SessionEndClass end = kvm_session_end_class(reason);
    const bool started = s->started_at.has_value() || s->state == 3;
    const bool reconnect = s->link && !s->controlled && started && end.reconnect;
    const bool was_in_control = m_target && m_target->session_id == session_id;
    if (!reconnect) {
        if (const auto code = kvm_relay_error_text(reason)) emit_error(*code);
    }
    const bool notice = !reconnect && !(reason == "busy" && m_switch.yielded.contains(device));
    end_control(session_id, true, 4, reason, true, notice);
    if (end.mark) mark_user_stopped(device, end.peer_initiated);
    if (!reconnect || !kvm_reconnect_due(m_switch.reconnected_at, device, now())) return;
    k_log.info("kvm: Vevur Edev kanalı koptu ({}); cihaz {} ile yeniden bağlanılıyor", reason, device);
    if (auto error = switch_to(device, was_in_control, SwitchOrigin::Reconnect); error && *error != "stopped") {
        emit_error(*error);
    }
}

}  // namespace velorn::core::kvm::ctl
