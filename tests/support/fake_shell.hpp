#pragma once
// The shell as tests see it: records the windows opened and the events emitted.

#include <mutex>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::test {

struct EmittedEvent {
    shell::EventTarget target;
    std::string window;   // the window it reached
    std::string name;
    std::string payload;  // JSON text
};

class FakeShell final : public shell::Windows, public shell::Events {
public:
    void open_window(const shell::WindowSpec& spec) override;
    void close_window(const std::string& label) override;
    void show_window(const std::string& label) override;
    void hide_window(const std::string& label) override;
    std::vector<std::string> window_labels() const override;
    // Records one event per window it reaches (as the real shell delivers it); none without a window.
    void emit(const shell::EventTarget& target, const std::string& event, const std::string& payload_json) override;

    std::vector<shell::WindowSpec> windows() const;
    bool is_visible(const std::string& label) const;
    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(const std::string& name) const;
    void clear_events();

private:
    struct Win {
        shell::WindowSpec spec;
        bool visible;
    };
    mutable std::mutex m_mutex;
    std::vector<Win> m_windows;
    std::vector<EmittedEvent> m_events;
};

}  // namespace velorn::test
