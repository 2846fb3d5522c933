#pragma once
// The service's hub events as the front end hands them in (`link_signal_in`): read, dispatched by
// name, and applied to the registry's tables and sessions. A session request starts its own task so
// the call answers at once (at most `k_incoming_requests_max` at a time, one per session id; the others
// are dropped with a log line); everything else is done before it answers.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/src/base/error.hpp"
#include "core/src/link/session/hub_events.hpp"

namespace velorn::core::link::connect {

class SessionRegistry;

// Errors (the code is the whole text): "unknown_event: <name>", "bad_payload: <what>", "bad_signal"
// (not a signal, or over 16,384 bytes), "not_member" (a signal for a known session from a device that
// is not its peer). Runs on any executor.
boost::asio::awaitable<Result<void>> link_signal_in(std::shared_ptr<SessionRegistry> registry,
                                                    session::HubIn message);

}  // namespace velorn::core::link::connect
