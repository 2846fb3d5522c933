#pragma once
// Process liveness through signals and pidfds.

#include "platform/include/process.hpp"

namespace velorn::platform {

class LinuxProcesses final : public Processes {
public:
    bool is_alive(std::uint32_t pid) const override;
    Result<ExitWait> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) const override;
};

}  // namespace velorn::platform
