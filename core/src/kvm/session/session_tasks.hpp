#pragma once
// The controller's one-shot service tasks: each does one job on the async runtime and reports back,
// where it must, only through the callback its starter gives (the controller posts it as its event).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/control_request.hpp"

namespace velorn::core::kvm::session {

// Ends a session with the reason "busy"; nothing without a client, the outcome ignored.
boost::asio::awaitable<void> kvm_end_busy_task(Result<KvmApiClient> client, std::string session_id);
// Rejects a control request with the reason "denied"; nothing without a client, the outcome ignored.
boost::asio::awaitable<void> kvm_reject_denied_task(Result<KvmApiClient> client, std::string session_id);
// Ends a session with `reason`; `clear` removes it from the live record unless the end failed with
// "rate_limited", "network" or "timeout" (the next start's clean-up ends those). Nothing without a client.
boost::asio::awaitable<void> kvm_end_session_task(Result<KvmApiClient> client, std::string session_id,
                                                  std::string reason,
                                                  std::function<void(const std::string&)> clear);

// The request signal's "controllerKeyFingerprint" when it is a text.
std::optional<std::string> kvm_request_fingerprint(const nlohmann::json& message);

// Answers one control request; `report` gets the outcome (a refusal is logged first).
boost::asio::awaitable<void> kvm_control_request_task(ControlRequestEnv env, std::string session_id,
                                                      nlohmann::json message, bool busy,
                                                      std::function<void(Result<IncomingControl>)> report);

}  // namespace velorn::core::kvm::session
