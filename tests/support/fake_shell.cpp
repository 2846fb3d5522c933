#include "tests/support/fake_shell.hpp"

#include <algorithm>

namespace velorn::test {

void FakeShell::open_window(const shell::WindowSpec& spec) {
    std::lock_guard lock(m_mutex);
    for (const auto& w : m_windows) {
        if (w.spec.label == spec.label) return;
    }
    m_windows.push_back({spec, spec.visible});
}

void FakeShell::close_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_windows, [&](const Win& w) { return w.spec.label == label; });
}

void FakeShell::show_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    for (auto& w : m_windows) {
        if (w.spec.label == label) w.visible = true;
    }
}

void FakeShell::hide_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    for (auto& w : m_windows) {
        if (w.spec.label == label) w.visible = false;
    }
}

std::vector<std::string> FakeShell::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& w : m_windows) out.push_back(w.spec.label);
    return out;
}

void FakeShell::emit(const shell::EventTarget& target, const std::string& event, const std::string& payload_json) {
    std::lock_guard lock(m_mutex);
    for (const auto& w : m_windows) {
        if (target.matches(w.spec.label)) m_events.push_back({target, w.spec.label, event, payload_json});
    }
}

std::vector<shell::WindowSpec> FakeShell::windows() const {
    std::lock_guard lock(m_mutex);
    std::vector<shell::WindowSpec> out;
    for (const auto& w : m_windows) out.push_back(w.spec);
    return out;
}

bool FakeShell::is_visible(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_windows.begin(), m_windows.end(),
                       [&](const Win& w) { return w.spec.label == label && w.visible; });
}

std::vector<EmittedEvent> FakeShell::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<EmittedEvent> FakeShell::events_named(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<EmittedEvent> out;
    for (const auto& e : m_events) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

void FakeShell::clear_events() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

}  // namespace velorn::test
