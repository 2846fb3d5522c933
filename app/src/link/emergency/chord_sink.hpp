#pragma once
// The emergency chord (Ctrl+Alt+Shift+F12, either side of each modifier) as the passive keyboard
// capture reports keys: F12 going down while one of each modifier is held triggers, at most once in
// 500 ms (key repeat included). It never consumes a key.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "core/src/base/clock.hpp"
#include "platform/include/input/key_capture.hpp"

namespace velorn::app::link::emergency {

inline constexpr std::chrono::milliseconds k_chord_repeat{500};

class EmergencyKeySink final : public platform::input::CaptureSink {
  public:
    // `trigger` runs on the capture's thread and must only hand the stop to another thread;
    // `failed` hears the capture's error text.
    EmergencyKeySink(const Clock& clock, std::function<void()> trigger, std::function<void(const std::string&)> failed)
        : m_clock(clock), m_trigger(std::move(trigger)), m_failed(std::move(failed)) {}

    bool key(std::uint16_t usage, bool down) override;
    bool pointer_event() override { return false; }
    void error(const std::string& text) override { m_failed(text); }
    void pointer_position(int, int) override {}
    bool remote_active() override { return true; }

  private:
    const Clock& m_clock;
    const std::function<void()> m_trigger;
    const std::function<void(const std::string&)> m_failed;
    std::mutex m_held_mutex;
    std::set<std::uint16_t> m_held;
    std::mutex m_trigger_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last;
};

}  // namespace velorn::app::link::emergency
