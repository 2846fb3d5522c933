#pragma once
// The controlled side's decision on an input channel a peer opened over its link session: the peer
// is named from the cached device list, its grant is checked against the static key the link session
// authenticated (the fingerprint text the peer sends plays no part), then the controller's admission
// (`busy_check`) is asked, and the emergency watcher must start before the channel is taken.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/control_request.hpp"

namespace velorn::core::kvm::session {

// What the peer said of itself with its channel request.
struct InputRequest {
    std::string name;
    std::string platform;
    std::string fingerprint;  // kept for the log only
    std::int64_t device_id = 0;
};

struct InputAccepted {
    std::int64_t device_id = 0;
    std::string name;
    std::string platform;
    ctx::Key32 key{};                         // the key the grant pins (the session's)
    std::shared_ptr<EmergencyWatch> watcher;  // none when input capture was running already
};

// "not_granted", "key_changed", "busy" (the watch start answered "busy": another device's channel
// holds the capture) (each with the audit row and the "incoming_refused" notice), the admission's
// answer ("busy", "stopped"; neither row nor notice) or "no_emergency" (audit row and kvm:error) on
// refusal. Blocking: the admission may wait for the controller's thread.
std::expected<InputAccepted, std::string> kvm_accept_input(const ControlRequestEnv& env, const InputRequest& request,
                                                           const ctx::Key32& session_key,
                                                           const std::vector<nlohmann::json>& device_cache);

}  // namespace velorn::core::kvm::session
