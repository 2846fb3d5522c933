#pragma once
// Making a running session from the service's records: this device's identity, the ICE servers the
// answer names, the relay address when it passes the check, the expiry, whether this device can
// listen for a LAN bulk line; then the session is registered and its driver started.

#include <functional>
#include <memory>

#include "core/src/link/connect/connect_env.hpp"
#include "core/src/link/connect/live/rtc_session.hpp"

namespace velorn::core::link::connect {

struct StarterOptions {
    rtc::Engine* engine = nullptr;  // outlives every session
    // Where a session's outgoing signals go; none: `link:signal-out` to the front end.
    std::function<std::shared_ptr<signal::SignalSink>(std::int64_t local_device_id)> signals;
    signal::RelayOptions relay_options;
    // Take the relay options of the service's own connections (its extra CA and resolve entries) when
    // a session starts, instead of `relay_options`.
    bool service_relay = false;
    bool relay_only = false;
    LiveTimings timings;
    session::SessionTimings session_timings;
};

// The start_session of a ConnectEnv.
std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<SessionRegistry>, StartRequest)> session_starter(
    StarterOptions options);

}  // namespace velorn::core::link::connect
