// The service's session and device events, grant changes and the entry refusals handed to each request.

#include "core/src/kvm/ctl/controller.hpp"

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/failure_codes.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

}  // namespace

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

}  // namespace velorn::core::kvm::ctl
