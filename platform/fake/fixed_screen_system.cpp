#include "platform/fake/fixed_screen_system.hpp"

#include <algorithm>

namespace velorn::platform::screen {

Result<void> FixedScreenSystem::check() const {
    std::lock_guard lock(m_mutex);
    if (m_error) return fail(*m_error);
    return {};
}

Result<std::vector<CaptureMonitor>> FixedScreenSystem::monitors() const {
    std::lock_guard lock(m_mutex);
    if (m_error) return fail(*m_error);
    return m_monitors;
}

Result<std::unique_ptr<MonitorCapture>> FixedScreenSystem::open(const std::string& monitor_id) const {
    std::lock_guard lock(m_mutex);
    if (m_error) return fail(*m_error);
    if (std::none_of(m_monitors.begin(), m_monitors.end(), [&](const CaptureMonitor& m) { return m.id == monitor_id; }))
        return fail("monitor_gone", monitor_id);
    return fail("screen_capture_failed", "fixed screens have no pictures");
}

void FixedScreenSystem::set(std::vector<CaptureMonitor> monitors, std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
    m_error = std::move(error);
}

}  // namespace velorn::platform::screen
