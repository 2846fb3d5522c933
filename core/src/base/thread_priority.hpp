#pragma once
// The scheduling of the threads that carry input between devices, and of those that carry sound (the
// sound server connection's thread of the device streams, the playout's feed, the encoders' senders).

#include <cstdint>
#include <optional>

namespace velorn {

// Sets thread `tid` of this process to nice `nice` for it, where the process may not (the system's
// RealtimeKit, see platform/include/realtime_kit.hpp). True when it took effect. Called once per
// thread, at its start; it must give up quickly.
using ThreadNiceBroker = bool (*)(long tid, int nice);

// The broker that prefer_current_thread() asks; null (the default): none.
void set_thread_nice_broker(ThreadNiceBroker broker);

// The run time an input thread asks for each time it is picked: shorter than the scheduler's default,
// so that its wake-up is served before the turn of a thread that computes.
inline constexpr std::uint64_t k_input_slice_ns = 500'000;

// The calling thread at nice -10, so that it does not wait for a processor behind the process's other
// work. Where the process may not lower a nice value itself (no CAP_SYS_NICE, RLIMIT_NICE too low) it
// asks the broker; where that fails too the nice value stays. Either way the thread asks for the short
// slice and a timer slack of 1 µs (neither needs a privilege), and threads it starts later begin at
// nice 0 with the default slice. True when the nice value took effect.
bool prefer_current_thread();

// What the scheduler holds for thread `tid` of this process; nothing where it cannot be read.
struct ThreadSchedule {
    int nice = 0;
    std::uint64_t slice_ns = 0;
    bool reset_on_fork = false;  // threads it starts do not inherit a nice value below 0 or its slice
};
std::optional<ThreadSchedule> thread_schedule(long tid);

}  // namespace velorn
