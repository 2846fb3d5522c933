#include "core/src/link/session/listeners.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/listener_list.hpp"
#include "core/src/link/audit/audit_log.hpp"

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

struct RefreshHookSlot {
    std::mutex mutex;
    std::shared_ptr<const RefreshHook> hook;
};

RefreshHookSlot& refresh_slot() {
    static RefreshHookSlot slot;
    return slot;
}

const char* state_name(std::uint8_t state) {
    static constexpr const char* k_names[] = {"signaling", "ice",         "dtls",  "noise_ctl",
                                              "ready",     "ws_fallback", "closed"};
    return state < std::size(k_names) ? k_names[state] : "signaling";
}

}  // namespace

ListenerHandle link_add_control_listener(std::shared_ptr<const ControlListener> listener) {
    return control_listeners().add(std::move(listener));
}

ListenerHandle link_add_session_listener(std::shared_ptr<const SessionListener> listener) {
    return session_listeners().add(std::move(listener));
}

void link_notify_control_listeners(std::int64_t device_id, const LinkRecord& record) {
    for (const auto& l : control_listeners().copy()) (*l)(device_id, record);
}

nlohmann::ordered_json link_session_payload(const SessionStatus& status) {
    using J = nlohmann::ordered_json;
    J channels = J::array();
    for (auto kind : status.channels) channels.push_back(audit::chan_kind_name(kind));
    return {
        {"deviceId", status.device_id},
        {"sessionId", status.session_id},
        {"state", state_name(status.state)},
        {"path",
         status.path <= 5 ? J(audit::link_path_name(status.path)) : J(nullptr)},
        {"rttMs", status.rtt_ms && *status.rtt_ms != 0 ? J(*status.rtt_ms) : J(nullptr)},
        {"channels", std::move(channels)},
    };
}

void emit_link_session(const SessionStatus& status, const ctx::Emitter* events) {
    for (const auto& l : session_listeners().copy()) (*l)(status);
    const auto payload = link_session_payload(status);
    if (events && *events)
        (*events)("link:session", payload);
    else if (!events)
        ctx::core_emit("link:session", payload);
}

void link_set_refresh_hook(std::shared_ptr<const RefreshHook> hook) {
    std::shared_ptr<const RefreshHook> old;
    {
        std::lock_guard lock(refresh_slot().mutex);
        old = std::exchange(refresh_slot().hook, std::move(hook));
    }
}  // the replaced hook is released here, outside the lock

std::shared_ptr<const RefreshHook> link_refresh_hook() {
    std::lock_guard lock(refresh_slot().mutex);
    return refresh_slot().hook;
}

}  // namespace velorn::core::link::session
