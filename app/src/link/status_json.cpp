#include "app/src/link/status_json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link {

nlohmann::ordered_json link_status_json(core::link::connect::SessionRegistry* sessions,
                                        const core::link::session::LinkState& links) {
    using J = nlohmann::ordered_json;
    namespace session = core::link::session;
    J items = J::array();
    std::vector<std::int64_t> listed;
    // The links of the session table's sessions, closing ones too: a closing session's link stays
    // registered until its close is done, and is no link of its own (a phone line) meanwhile.
    std::vector<const session::LinkHandle*> of_sessions;
    if (sessions) {
        for (const auto& live : sessions->sessions()) {
            if (!live) continue;
            if (auto handle = live->link_handle()) of_sessions.push_back(handle.get());
            if (live->closing()) continue;
            const auto status = live->status();
            listed.push_back(status.device_id);
            items.push_back(session::link_session_payload(status));
        }
    }
    links.for_each_live([&](const session::LinkHandle& handle) {
        if (std::find(of_sessions.begin(), of_sessions.end(), &handle) != of_sessions.end()) return;
        const auto device_id = handle.peer().device_id;
        if (std::find(listed.begin(), listed.end(), device_id) != listed.end()) return;
        listed.push_back(device_id);
        session::SessionStatus status;
        status.device_id = device_id;
        status.state = static_cast<std::uint8_t>(handle.state());
        status.path = static_cast<std::uint8_t>(handle.path());
        items.push_back(session::link_session_payload(status));
    });
    return J{{"schema", 1}, {"enabled", false}, {"sessions", std::move(items)}};
}

std::shared_ptr<core::link::session::LinkHandle> link_now_for_device(core::link::connect::SessionRegistry* sessions,
                                                                     const core::link::session::LinkState& links,
                                                                     std::int64_t device_id) {
    if (!sessions) return links.live(device_id);
    if (auto own = sessions->session_for(device_id)) return own->closing() ? nullptr : own->link_handle();
    auto live = links.live(device_id);
    if (!live) return nullptr;
    // A session's link under another device's entry is no link of this device's own.
    for (const auto& other : sessions->sessions())
        if (other && other->link_handle() == live) return nullptr;
    return live;
}

void link_sessions_to_json(nlohmann::ordered_json& object, const std::vector<KvmSessionRow>& rows) {
    using J = nlohmann::ordered_json;
    J list = J::array();
    for (const auto& row : rows) {
        list.push_back(J{{"sessionId", row.session_id},
                         {"deviceId", row.device_id},
                         {"name", row.name},
                         {"role", row.role},
                         {"state", row.state},
                         {"via", row.via},
                         {"rttMs", row.rtt_ms ? J(*row.rtt_ms) : J(nullptr)}});
    }
    object["sessions"] = std::move(list);
}

}  // namespace velorn::app::link
