#pragma once
// The KVM's part of the exit: the sessions this device takes part in are ended on the service with
// the reason "shutdown", one after the other, within a bound; what is not ended in time stays
// recorded and is ended at the next start.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/src/kvm/session/api.hpp"

namespace velorn::core::kvm::session {

inline constexpr std::chrono::seconds k_shutdown_bound{2};

// Ends each id until `deadline`; `ended` is called for each one the service ended.
boost::asio::awaitable<void> kvm_shutdown(KvmApiClient client, std::vector<std::string> ids,
                                          std::function<void(const std::string&)> ended,
                                          std::chrono::steady_clock::time_point deadline);

// Runs kvm_shutdown on the core runtime and blocks the calling thread (never a runtime thread) at most
// `bound`; a request still under way then is abandoned. True when every id was handled in time.
bool kvm_shutdown_bounded(KvmApiClient client, std::vector<std::string> ids,
                          std::function<void(const std::string&)> ended,
                          std::chrono::milliseconds bound = k_shutdown_bound);

}  // namespace velorn::core::kvm::session
