#include "app/src/lib/command_places.hpp"

#include <utility>

namespace velorn::app::lib {

bool CommandPlaces::command_enter(std::string name) {
    std::lock_guard lock(m_mutex);
    if (m_refusing) return false;
    m_commands.insert(std::move(name));
    return true;
}

void CommandPlaces::command_leave(const std::string& name) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_commands.find(name); it != m_commands.end()) m_commands.erase(it);
    if (m_commands.empty()) m_left.notify_all();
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
    return m_left.wait_for(lock, limit, [&] { return m_commands.empty(); });
}

std::vector<std::string> CommandPlaces::under_way() const {
    std::lock_guard lock(m_mutex);
    return {m_commands.begin(), m_commands.end()};
}

std::shared_ptr<void> hold_command_place(const std::shared_ptr<CommandPlaces>& places, std::string name) {
    if (!places->command_enter(name)) return nullptr;
    return std::shared_ptr<void>(places.get(),
                                 [keep = places, name = std::move(name)](void*) { keep->command_leave(name); });
}

}  // namespace velorn::app::lib
