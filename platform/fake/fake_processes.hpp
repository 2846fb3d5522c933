#pragma once
// Processes the test says are alive; nothing else is.

#include <mutex>
#include <set>

#include "platform/include/process.hpp"

namespace velorn::platform {

class FakeProcesses final : public Processes {
public:
    void set_alive(std::uint32_t pid);
    void set_exited(std::uint32_t pid);

    bool is_alive(std::uint32_t pid) const override;
    // Never waits: Exited when the process is not alive, else TimedOut as if the time-out had passed.
    Result<ExitWait> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) const override;

private:
    mutable std::mutex m_mutex;
    std::set<std::uint32_t> m_alive;  // under m_mutex
};

}  // namespace velorn::platform
