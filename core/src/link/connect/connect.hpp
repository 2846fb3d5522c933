#pragma once
// Opening a link session with another of the user's devices through the service, and accepting one
// a peer created. At most one connect, warm-up or incoming accept runs per device: the device stays
// in the registry's connecting set while it runs, and a guard takes it out on every road out.
//
// Results are success or an error code ("not_ready", "too_many", "exists", "peer_offline",
// "not_allowed", "peer_not_ready", "server_unreachable", the key-check codes, or the service's code).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/link/api/records.hpp"
#include "core/src/link/connect/connect_env.hpp"

namespace velorn::core::link::connect {

class SessionRegistry;

// `link_connect` and `link_tunnel_add`: "not_ready" without a registry; takes the device out of the
// no-auto-connect set, then connects.
boost::asio::awaitable<Result<void>> link_connect_device(std::shared_ptr<SessionRegistry> registry,
                                                         std::int64_t device_id);
// Internal callers: the same, the device leaving the no-auto-connect set even without a registry.
boost::asio::awaitable<Result<void>> link_ensure_session(std::shared_ptr<SessionRegistry> registry,
                                                         std::int64_t device_id);
// Success at once when the device has a live session or a connect to it is under way.
boost::asio::awaitable<Result<void>> link_connect_guarded(std::shared_ptr<SessionRegistry> registry,
                                                          std::int64_t device_id);
// The procedure itself; the caller holds the device in the connecting set.
boost::asio::awaitable<Result<void>> link_connect_run(std::shared_ptr<SessionRegistry> registry,
                                                      std::int64_t device_id);
// The poll's background connect: nothing reported, a failure logged.
boost::asio::awaitable<void> link_warm_up(std::shared_ptr<SessionRegistry> registry, std::int64_t device_id);

// Accepts a session the peer created for this device (`expected_fp`: the fingerprint its request
// named). Rejects it at the service when this device's key is missing or the peer's key fails.
boost::asio::awaitable<Result<void>> link_accept_session(std::shared_ptr<SessionRegistry> registry,
                                                         ApiAccess access, api::SessionInfo info,
                                                         std::optional<std::string> expected_fp);

// A peer's session request from the hub: read the session, check it names the requester, accept.
// Failures are only logged.
boost::asio::awaitable<void> link_incoming_request_task(std::shared_ptr<SessionRegistry> registry,
                                                        std::string session_id, std::string key_fingerprint,
                                                        std::int64_t device_id);

// "server_error", "not_ready", "network", "timeout".
bool link_error_is_transient(std::string_view code);

}  // namespace velorn::core::link::connect
