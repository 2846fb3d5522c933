#pragma once
// The process-wide listeners of every session: control records as they arrive and session state
// changes. Listeners are added once and never removed; the session calls them with no lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::session {

struct SessionEvent {
    std::int64_t device_id = 0;
    std::string session_id;
    SessionState state = SessionState::Signaling;
};

using ControlListener = std::function<void(std::int64_t device_id, const LinkRecord& record)>;
using SessionListener = std::function<void(const SessionEvent& event)>;

void link_add_control_listener(std::shared_ptr<const ControlListener> listener);
void link_add_session_listener(std::shared_ptr<const SessionListener> listener);

// What the session calls: every control record the peer sent, every change of a session's state.
void notify_control_listeners(std::int64_t device_id, const LinkRecord& record);
void notify_session_listeners(const SessionEvent& event);

}  // namespace velorn::core::link::session
