#pragma once
// The system's RealtimeKit service (org.freedesktop.RealtimeKit1 on the system bus), which lowers the
// nice value of a thread of an unprivileged process on its behalf.

#include <chrono>

#include "core/src/base/error.hpp"

namespace velorn::platform {

// Asks the service to set thread `tid` of this process to nice `nice`, or to the service's
// MinNiceLevel where that is higher. The nice value granted. Errors: "unavailable" (no system bus or
// no service), "timeout" (no answer within `timeout`), "refused" (the service said no, or grants no
// value below 0). Blocking for at most a few times `timeout`.
Result<int> realtime_kit_lower_nice(long tid, int nice, std::chrono::milliseconds timeout);

// The same with a short timeout, as a ThreadNiceBroker (core/src/base/thread_priority.hpp).
bool realtime_kit_nice_broker(long tid, int nice);

}  // namespace velorn::platform
