#pragma once
// What the shell offers the application: windows by label and events to windows.
// Called from any thread; the shell does the GTK work on its own thread.

#include <optional>
#include <string>
#include <vector>

namespace velorn::shell {

struct WindowSpec {
    std::string label;  // "main", "pip-core", "ext-..."
    std::string title;
    std::string url;    // page to show
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
};

class Windows {
public:
    virtual ~Windows() = default;
    virtual void open_window(const WindowSpec& spec) = 0;
    virtual void close_window(const std::string& label) = 0;
    virtual void show_window(const std::string& label) = 0;
    virtual void hide_window(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
};

// Who receives an event.
struct EventTarget {
    enum class Kind { All, Label, Pattern };  // Pattern: a label prefix ending in '*', e.g. "scene-*"
    Kind kind = Kind::All;
    std::string value;

    static EventTarget all() { return {}; }
    static EventTarget label(std::string l) { return {Kind::Label, std::move(l)}; }
    static EventTarget pattern(std::string p) { return {Kind::Pattern, std::move(p)}; }
    bool matches(const std::string& window_label) const;
};

class Events {
public:
    virtual ~Events() = default;
    // `payload_json` is the event's payload serialised as JSON.
    virtual void emit(const EventTarget& target, const std::string& event, const std::string& payload_json) = 0;
};

}  // namespace velorn::shell
