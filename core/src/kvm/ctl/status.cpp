// The status record, each session's "via" word and the sides the pointer leaves by for its device.

#include "core/src/kvm/ctl/controller.hpp"

#include <array>

namespace velorn::core::kvm::ctl {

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

nlohmann::ordered_json kvm_edge_sides(const EdgeMap* map, std::int64_t device) {
    static constexpr const char* k_sides[] = {"left", "right", "top", "bottom"};
    std::array<bool, 4> over{};
    if (map) {
        for (const Edge& e : map->edges) {
            if (e.target == device && e.side < over.size()) over[e.side] = true;
        }
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (std::size_t side = 0; side < over.size(); ++side) {
        if (over[side]) out.push_back(k_sides[side]);
    }
    return out;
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
    std::shared_ptr<const EdgeMap> edges;
    {
        std::lock_guard lock(m_shared->route.mutex);
        paused = m_shared->route.state.paused_until;
        edges = m_shared->route.state.edge_map;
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
                            {"rttMs", s.rtt_ms ? oj(*s.rtt_ms) : oj()},
                            {"edges", s.controlled ? oj::array() : kvm_edge_sides(edges.get(), s.device_id)},
                            {"peerState", s.remote_status}});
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
