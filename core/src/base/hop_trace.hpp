#pragma once
// Timestamps of one input event's hops for the latency benchmark: with VELORN_HOP_TRACE naming a
// file, each mark appends "<pid> <hop> <CLOCK_MONOTONIC ns>" to it; without it a mark is one test
// of a flag read once.

#include <cstdint>

namespace velorn::hop_trace {

bool on();
// `at_ns` is a CLOCK_MONOTONIC time in nanoseconds; 0 is now.
void write_mark(const char* hop, std::int64_t at_ns);

inline void mark(const char* hop, std::int64_t at_ns = 0) {
    if (on()) write_mark(hop, at_ns);
}

// A thread's wake from a wait: `hop` now, and "<hop>_rq" with the nanoseconds the thread spent ready
// to run but waiting for a processor since its last such mark (the kernel's schedstat).
void write_thread_wake(const char* hop);
inline void mark_thread_wake(const char* hop) {
    if (on()) write_thread_wake(hop);
}

}  // namespace velorn::hop_trace
