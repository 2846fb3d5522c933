#include "app/src/lib/command_places.hpp"

namespace velorn::app::lib {

bool CommandPlaces::command_enter() {
    std::lock_guard lock(m_mutex);
    if (m_refusing) return false;
    ++m_commands;
    return true;
}

void CommandPlaces::command_leave() {
    std::lock_guard lock(m_mutex);
    if (--m_commands == 0) m_left.notify_all();
}

void CommandPlaces::refuse_commands() {
    std::lock_guard lock(m_mutex);
    m_refusing = true;
}

bool CommandPlaces::refusing() const {
    std::lock_guard lock(m_mutex);
    return m_refusing;
}

bool CommandPlaces::commands_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_left.wait_for(lock, limit, [&] { return m_commands == 0; });
}

std::shared_ptr<void> hold_command_place(const std::shared_ptr<CommandPlaces>& places) {
    if (!places->command_enter()) return nullptr;
    // The place itself is the places' own pointer, aliased: leaving needs nothing else.
    return std::shared_ptr<void>(places.get(), [keep = places](void*) { keep->command_leave(); });
}

}  // namespace velorn::app::lib
