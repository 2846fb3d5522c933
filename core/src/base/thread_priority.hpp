#pragma once
// The scheduling of the threads that carry input between devices.

namespace velorn {

// Sets thread `tid` of this process to nice `nice` for it, where the process may not (the system's
// RealtimeKit, see platform/include/realtime_kit.hpp). True when it took effect. Called once per
// thread, at its start; it must give up quickly.
using ThreadNiceBroker = bool (*)(long tid, int nice);

// The broker that prefer_current_thread() asks; null (the default): none.
void set_thread_nice_broker(ThreadNiceBroker broker);

// The calling thread at nice -10, so that it does not wait for a processor behind the process's other
// work. Where the process may not lower a nice value itself (no CAP_SYS_NICE, RLIMIT_NICE too low) it
// asks the broker; where that fails too nothing changes. True when it took effect.
bool prefer_current_thread();

}  // namespace velorn
