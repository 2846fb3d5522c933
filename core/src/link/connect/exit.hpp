#pragma once
// The link's part of application exit: every session marked closed and stopped, and the sessions
// negotiated through the service ended there ("shutdown"), one after another, for at most the exit
// deadline (2 s) however the service answers.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/src/link/api/client.hpp"

namespace velorn::core::link::connect {

class SessionRegistry;

// Ends the sessions in order until `stop` is set; outcomes are ignored.
boost::asio::awaitable<void> link_end_sessions_at_exit(api::LinkApiClient client, std::vector<std::string> ids,
                                                       std::shared_ptr<std::atomic<bool>> stop);

// Blocks its caller for at most the exit deadline. Never call it on a runtime worker.
void link_shutdown_all(const std::shared_ptr<SessionRegistry>& registry);

// Signing out: every session closes as the user's disconnect closes it, all at once; the caller waits
// at most `limit` for them. Later sessions open as before. Never call it on a runtime worker.
void link_close_all(const std::shared_ptr<SessionRegistry>& registry, std::chrono::milliseconds limit);

}  // namespace velorn::core::link::connect
