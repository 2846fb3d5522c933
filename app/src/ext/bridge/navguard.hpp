#pragma once
// The navigation guard of the windows that host extension frames ("main" and "pip-…"): their frames
// stay on the application's own schemes, a main frame that reached an extension, program or PDF
// viewer address is taken back, and a window's frames end when it loads a page. `ext_frame_key`
// gives keys only to windows whose guard is armed (their web view exists with its hooks).

#include <string>
#include <string_view>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

// "main", or at least "pip-" (byte-exact).
bool navguard_guarded(std::string_view label);
// Armed windows: set when the shell has made the web view with its hooks, cleared when it goes.
void navguard_window_set(const std::string& label, bool present);
bool navguard_window_armed(const std::string& label);

// about:blank and about:srcdoc, the application's own schemes, `velorn-ext` and `vlpdf`, and blob
// URLs of those; nothing over http or https (the shell serves its pages under its own schemes only).
bool navguard_url_allowed(std::string_view url);
// Scheme, host and path, never user information, port, query or fragment; at most 120 bytes.
std::string navguard_url_for_log(std::string_view url);

// Any navigation of a frame of `label`; false cancels it.
bool navguard_on_navigation(const std::string& label, const std::string& url);
// A main-frame page load started in `label`.
void navguard_page_load_started(lib::App& app, const std::string& label, const std::string& url);
// A main frame of `label` on an extension, program or PDF viewer address goes back to the start page
// ("main") or its window goes ("pip-"). Checked when a load starts and again when it ends: the engine
// may name the new address only once the load is under way.
void navguard_take_back(lib::App& app, const std::string& label, const std::string& url);

}  // namespace velorn::app::ext
