#pragma once
// A child process started in a session of its own with its standard streams on the null device, for
// helpers that must outlive this process (the audio guard). Held through a descriptor bound to it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

class DetachedChild {
  public:
    DetachedChild() = default;
    DetachedChild(DetachedChild&& o) noexcept;
    DetachedChild& operator=(DetachedChild&& o) noexcept;
    DetachedChild(const DetachedChild&) = delete;
    // Leaves a child that still runs running; reaps one that has ended.
    ~DetachedChild();

    // Starts `exe` with `args` (argv[1..]) and this process's environment. Blocking for a moment.
    static Result<DetachedChild> spawn(const std::string& exe, const std::vector<std::string>& args);

    std::uint32_t pid() const { return m_pid; }
    // Ends the child (SIGKILL through its descriptor) and reaps it; its exit code, or -1 when it was
    // killed. Idempotent.
    int terminate();
    // Reaps the child once it ended on its own; its exit code, -1 for a signal, none while it runs.
    std::optional<int> try_reap();
    // Waits up to `timeout` for the child to end and reaps it; as try_reap.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    int m_fd = -1;
    std::uint32_t m_pid = 0;
    std::optional<int> m_code;
};

}  // namespace velorn::platform
