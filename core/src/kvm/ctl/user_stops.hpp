#pragma once
// The devices whose sessions the user stopped: a crossing toward such a device needs a second push,
// and the device's own requests wait 4 s unless the stop was the peer's.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velorn::core::kvm::ctl {

using CtlTime = std::chrono::steady_clock::time_point;

struct UserStop {
    CtlTime stopped_at{};
    std::optional<CtlTime> pushed_at;
    bool peer_initiated = false;
};

using UserStops = std::unordered_map<std::int64_t, UserStop>;

// A control request of the device may be admitted now.
bool kvm_user_stop_admits(const UserStops& table, std::int64_t device, CtlTime now);

enum class StopPush : std::uint8_t { go = 0, refuse = 1, refuse_notice = 2 };
// A crossing toward the device: go on, refuse silently, or refuse with "stopped_push_again".
StopPush user_stop_push(UserStops& table, std::int64_t device, CtlTime now);

// Shared with the commands and the capture side.
struct UserStopsLocked {
    std::mutex mutex;
    UserStops table;
};

}  // namespace velorn::core::kvm::ctl
