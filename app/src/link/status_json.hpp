#pragma once
// The link status answer and the session rows the keyboard-and-mouse status carries.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velorn::core::link::connect {
class SessionRegistry;
}
namespace velorn::core::link::session {
class LinkHandle;
class LinkState;
}

namespace velorn::app::link {

// {"schema":1,"enabled":false,"sessions":[...]}: the session table's live sessions in its order,
// then every other registered link (a phone line) once per device, with an empty session id, no
// round-trip time and no channels; the link of a table's session that is closing is neither. `sessions`
// may be none (not set up yet).
nlohmann::ordered_json link_status_json(core::link::connect::SessionRegistry* sessions,
                                        const core::link::session::LinkState& links);

// The device's link now, as the status lists it: the link of the device's session in the table, none
// while that session is closing (its link stays registered until the close is done); with no session
// of the device, a registered link that is no session's (a phone line).
std::shared_ptr<core::link::session::LinkHandle> link_now_for_device(core::link::connect::SessionRegistry* sessions,
                                                                     const core::link::session::LinkState& links,
                                                                     std::int64_t device_id);

// One session row of the keyboard-and-mouse status; its words are the KVM's own.
struct KvmSessionRow {
    std::string session_id;
    std::int64_t device_id = 0;
    std::string name;
    std::string role;
    std::string state;
    std::string via;
    std::optional<std::uint32_t> rtt_ms;
};

// Writes the member "sessions" into `object`: one object per row, members sessionId, deviceId, name,
// role, state, via, rttMs (null when none) in this order.
void link_sessions_to_json(nlohmann::ordered_json& object, const std::vector<KvmSessionRow>& rows);

}  // namespace velorn::app::link
