#pragma once
// What every session announces: its status after each change of state, path or channels (to
// in-process listeners, then as the `link:session` event), and the control records it does not handle
// itself. A listener stays while the handle its adding gave lives (or for good once kept); listeners
// are called with no lock held. A single
// replaceable hook tells the session refresher the tunnels' traffic of a device.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/base/listener_list.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::session {

struct SessionStatus {
    std::string session_id;
    std::vector<std::uint8_t> channels;  // kinds of the open channels, ascending, each once
    std::int64_t device_id = 0;
    std::uint8_t state = 0;               // SessionState byte
    std::uint8_t path = 255;              // LinkPath byte; 255 while none is chosen
    std::optional<std::uint32_t> rtt_ms;  // none when not measured (a measured 0 too)
};

using ControlListener = std::function<void(std::int64_t device_id, const LinkRecord& record)>;
using SessionListener = std::function<void(const SessionStatus& status)>;
// Bytes up and down of the device's tunnels since the last call, or none.
using RefreshHook =
    std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::int64_t device_id)>;

ListenerHandle link_add_control_listener(std::shared_ptr<const ControlListener> listener);
ListenerHandle link_add_session_listener(std::shared_ptr<const SessionListener> listener);

// Every control listener, in order, with a record the session did not handle.
void link_notify_control_listeners(std::int64_t device_id, const LinkRecord& record);

// {deviceId, sessionId, state, path, rttMs, channels} with names for the bytes.
nlohmann::ordered_json link_session_payload(const SessionStatus& status);
// Calls every session listener in order, then emits `link:session` through `events` (the core's
// emitter when none is given).
void emit_link_session(const SessionStatus& status, const ctx::Emitter* events = nullptr);

// Replaces the hook; the refresher takes a copy of the newest one.
void link_set_refresh_hook(std::shared_ptr<const RefreshHook> hook);
std::shared_ptr<const RefreshHook> link_refresh_hook();

}  // namespace velorn::core::link::session
