#pragma once
// Ending the KVM sessions a previous run left recorded as live in kvm_live.json. Only ids this device
// recorded are ended: a session the service lists as live may be a peer's fresh request.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>  // before Boost 1.74 coroutine headers
#include <vector>

#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/live_sessions.hpp"

namespace velorn::core::kvm::session {

// Ends each id with the reason "user", one after the other. An id leaves the live record unless its end
// failed with "network" or "timeout" (then the next run tries again). Returns the ids that stay.
boost::asio::awaitable<std::vector<std::string>> kvm_live_cleanup(KvmApiClient client, std::vector<std::string> stale,
                                                                  LiveSessions& live);

}  // namespace velorn::core::kvm::session
