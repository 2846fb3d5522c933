#pragma once
// ScreenSystem that lists the monitors the test set, or fails every call with the code it set.
// It captures no pictures: open() finds the monitor and then answers "screen_capture_failed".

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/include/screen/screen_capture.hpp"

namespace velorn::platform::screen {

class FixedScreenSystem final : public ScreenSystem {
public:
    explicit FixedScreenSystem(std::vector<CaptureMonitor> monitors, std::optional<std::string> error = std::nullopt)
        : m_monitors(std::move(monitors)), m_error(std::move(error)) {}

    Result<void> check() const override;
    Result<std::vector<CaptureMonitor>> monitors() const override;
    Result<std::unique_ptr<MonitorCapture>> open(const std::string& monitor_id) const override;

    void set(std::vector<CaptureMonitor> monitors, std::optional<std::string> error = std::nullopt);

private:
    mutable std::mutex m_mutex;
    std::vector<CaptureMonitor> m_monitors;
    std::optional<std::string> m_error;
};

}  // namespace velorn::platform::screen
