#pragma once
// A program's own web view inside the main window: its label and address, where the front end places
// it, which addresses it may show itself, and the gate that offers every other address to the user for
// the browser.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

// The view's place in logical pixels of the main window, or none when it is to be hidden: not asked
// to be visible, a number that is not finite, a scale of 0 or less, or an area off the window's range.
struct ViewPlace {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const ViewPlace&) const = default;
};
struct ViewBounds {
    double x = 0, y = 0, w = 0, h = 0, dpr = 0;
    bool visible = false;
};
std::optional<ViewPlace> program_view_place(const ViewBounds& b, double scale);

// "vlprog://<id><path>"; a path that is empty, longer than 200 bytes, not starting with '/', holding
// ".." or "//" or any byte but A-Z a-z 0-9 - . / _ ~ becomes "/".
std::string vlprog_url(const std::string& id, std::string_view path);

// The addresses a program's view shows itself: its own `vlprog` host, about:blank and about:srcdoc,
// and blob URLs of those (one level).
bool program_view_url_allowed(std::string_view url, const std::string& id);

// Whether an address may be offered for the browser: http or https, no user or password, a host with a
// dot that is neither an IP address nor under "localhost" or "local". The host (lower case, trailing
// dots removed) when it may.
std::optional<std::string> program_external_host(std::string_view url);

// The browser prompt's title and message in the interface language.
struct LinkPrompt {
    std::string title, message, open, cancel;
};
LinkPrompt program_link_prompt(const std::string& name, std::string_view url, const std::string& host);

// The views' shared state: which views the front end wants seen, the last link prompt per program, and
// the lock that makes overlapping first placements build one view.
class ProgramViews {
  public:
    void set_visible(const std::string& id, bool visible);
    bool visible(const std::string& id) const;
    std::set<std::string> visible_ids() const;
    // False (nothing recorded) when the program's last prompt is less than 3 s old.
    bool take_prompt(const std::string& id, std::chrono::steady_clock::time_point now);
    void note_prompt(const std::string& id, std::chrono::steady_clock::time_point now);
    std::mutex& create_mutex() { return m_create; }

  private:
    mutable std::mutex m_mutex;  // guards the two below
    std::set<std::string> m_visible;
    std::map<std::string, std::chrono::steady_clock::time_point> m_prompts;
    std::mutex m_create;
};
ProgramViews& program_views(lib::App& app);

// "webdata/<id>" of the programs folder, made when missing. Errors: "view_failed" (a bad id), the
// folder's.
Result<std::filesystem::path> program_webdata_dir(lib::App& app, const std::string& id);

// Whether the program's view exists in the main window.
bool program_view_exists(lib::App& app, const std::string& id);
// Closes the program's view (nothing without one).
void program_view_close(lib::App& app, const std::string& id);
// Sends an existing view to the program's start page.
void program_view_restart_page(lib::App& app, const programs::installed::Installed& record);

// The gate between a view and the browser: refused addresses are logged, one prompt per program per 3 s.
void program_view_open_external(lib::App& app, const std::string& id, const std::string& name, std::string_view url);

// Places (building it the first time) or hides the program's view. True when shown, false when hidden.
// Errors: "bad_id", "not_installed", "no_ui", "not_open", "view_failed", "bad_url", the web-data
// folder's. Blocking (the creation lock): run on the blocking pool.
Result<bool> program_view_bounds(lib::App& app, const std::string& caller, const std::string& id, const ViewBounds& b);

}  // namespace velorn::app::programs::ui
