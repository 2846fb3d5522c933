#include "core/src/link/session/listeners.hpp"

#include "core/src/base/listener_list.hpp"

namespace velorn::core::link::session {
namespace {

ListenerList<ControlListener>& control_listeners() {
    static ListenerList<ControlListener> list;
    return list;
}

ListenerList<SessionListener>& session_listeners() {
    static ListenerList<SessionListener> list;
    return list;
}

}  // namespace

void link_add_control_listener(std::shared_ptr<const ControlListener> listener) {
    control_listeners().add(std::move(listener));
}

void link_add_session_listener(std::shared_ptr<const SessionListener> listener) {
    session_listeners().add(std::move(listener));
}

void notify_control_listeners(std::int64_t device_id, const LinkRecord& record) {
    for (const auto& l : control_listeners().copy()) (*l)(device_id, record);
}

void notify_session_listeners(const SessionEvent& event) {
    for (const auto& l : session_listeners().copy()) (*l)(event);
}

}  // namespace velorn::core::link::session
