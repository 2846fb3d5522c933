#pragma once
// DesktopProbe that answers what the test set, and counts the calls.

#include <atomic>
#include <mutex>

#include "platform/include/desktop_probe.hpp"

namespace velorn::platform {

class FixedDesktopProbe final : public DesktopProbe {
public:
    struct Facts {
        DisplayFacts display;
        std::vector<std::string> encoders;
        SoundFacts sound;
    };
    explicit FixedDesktopProbe(Facts facts) : m_facts(std::move(facts)) {}

    DisplayFacts display() const override { return get().display; }
    std::vector<std::string> h264_encoders() const override { return get().encoders; }
    SoundFacts sound(std::chrono::milliseconds) const override { return get().sound; }
    void set(Facts facts) {
        std::lock_guard lock(m_mutex);
        m_facts = std::move(facts);
    }

private:
    Facts get() const {
        std::lock_guard lock(m_mutex);
        return m_facts;
    }
    mutable std::mutex m_mutex;
    Facts m_facts;
};

}  // namespace velorn::platform
