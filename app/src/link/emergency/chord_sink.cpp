#include "app/src/link/emergency/chord_sink.hpp"

namespace velorn::app::link::emergency {
namespace {

namespace usage = platform::input::usage;

bool chord_held(const std::set<std::uint16_t>& held) {
    auto any = [&](std::uint16_t left, std::uint16_t right) { return held.count(left) || held.count(right); };
    return any(usage::LeftCtrl, usage::RightCtrl) && any(usage::LeftAlt, usage::RightAlt) &&
           any(usage::LeftShift, usage::RightShift);
}

}  // namespace

bool EmergencyKeySink::key(std::uint16_t key_usage, bool down) {
    bool chord = false;
    {
        std::lock_guard lock(m_held_mutex);
        if (down) {
            chord = key_usage == usage::F12 && chord_held(m_held);
            m_held.insert(key_usage);
        } else {
            m_held.erase(key_usage);
        }
    }
    if (!chord) return false;
    {
        std::lock_guard lock(m_trigger_mutex);
        const auto now = m_clock.now();
        // Within 500 ms of the last stop (or a clock that went back): the same press, held or repeated.
        if (m_last && (now < *m_last || now - *m_last <= k_chord_repeat)) return false;
        m_last = now;
    }
    m_trigger();
    return false;
}

}  // namespace velorn::app::link::emergency
