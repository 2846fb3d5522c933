#include "platform/fake/fake_processes.hpp"

namespace velorn::platform {

void FakeProcesses::set_alive(std::uint32_t pid) {
    std::lock_guard lock(m_mutex);
    m_alive.insert(pid);
}

void FakeProcesses::set_exited(std::uint32_t pid) {
    std::lock_guard lock(m_mutex);
    m_alive.erase(pid);
}

bool FakeProcesses::is_alive(std::uint32_t pid) const {
    std::lock_guard lock(m_mutex);
    return m_alive.contains(pid);
}

Result<ExitWait> FakeProcesses::wait_for_exit(std::uint32_t pid, std::chrono::milliseconds) const {
    return is_alive(pid) ? ExitWait::TimedOut : ExitWait::Exited;
}

}  // namespace velorn::platform
