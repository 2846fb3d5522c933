#include "core/src/kvm/ctl/user_stops.hpp"

namespace velorn::core::kvm::ctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Whole seconds since `at`; none when `at` lies ahead of now.
std::optional<std::chrono::steady_clock::duration> stop_age(CtlTime at, CtlTime now) {
    if (at > now) return std::nullopt;
    return now - at;
}

}  // namespace

bool kvm_user_stop_admits(const UserStops& table, std::int64_t device, CtlTime now) {
    const auto it = table.find(device);
    if (it == table.end() || it->second.peer_initiated) return true;
    const auto age = stop_age(it->second.stopped_at, now);
    return age && *age >= seconds(4);
}

StopPush user_stop_push(UserStops& table, std::int64_t device, CtlTime now) {
    const auto it = table.find(device);
    if (it == table.end()) return StopPush::go;
    UserStop& stop = it->second;
    const auto age = stop_age(stop.stopped_at, now);
    if (!age || *age < seconds(4)) return StopPush::refuse;
    if (!stop.pushed_at) {
        stop.pushed_at = now;
        return StopPush::refuse_notice;
    }
    const auto since = stop_age(*stop.pushed_at, now);
    if (!since || *since < milliseconds(300)) return StopPush::refuse;
    if (*since <= seconds(10)) {
        table.erase(it);
        return StopPush::go;
    }
    stop.pushed_at = now;
    return StopPush::refuse_notice;
}

}  // namespace velorn::core::kvm::ctl
