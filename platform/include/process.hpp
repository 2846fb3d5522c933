#pragma once
// Whether another process still runs, and waiting for one to end.

#include <chrono>
#include <cstdint>

#include "core/src/base/error.hpp"

namespace velorn::platform {

enum class ExitWait { Exited, TimedOut };

class Processes {
public:
    virtual ~Processes() = default;

    // Any thread; never blocks and cannot fail. True while the process exists and has not ended; one
    // that ended but is not yet reaped by its parent counts as ended. A process of another user counts
    // as alive. Id 0 and ids beyond the system's range are never alive.
    virtual bool is_alive(std::uint32_t pid) const = 0;

    // Blocks the calling thread until the process ends or `timeout` passes: call it from a blocking-pool
    // or named thread, never the GTK thread or an async worker. A process that is not alive gives
    // Exited at once. Fails only when the system refuses the means to wait (out of descriptors).
    virtual Result<ExitWait> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) const = 0;
};

}  // namespace velorn::platform
