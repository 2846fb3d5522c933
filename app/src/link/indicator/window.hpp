#pragma once
// The indicator window "link-indicator": a small always-on-top strip on every desktop that takes no
// focus and cannot be closed, showing the application's own page `link-indicator.html`. Its page
// reaches the back end only through the Stop link "vllink:stop", which the navigation handler turns
// into the emergency stop; every other navigation away from that page is refused.

#include <memory>
#include <string_view>
#include <vector>

#include "app/src/link/indicator/rows.hpp"
#include "shell/include/hooks.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::indicator {

inline constexpr const char* k_indicator_label = "link-indicator";

// Creates the window for `rows`, or hands the page the new state and sizes the window when it exists.
// A window that cannot be built is logged; the caller keeps the rows, so only a change retries.
void indicator_window_show(lib::App& app, const std::vector<IndicatorRow>& rows);
void link_indicator_destroy(lib::App& app);

// The navigation hook of the indicator's web view (GTK thread): false refuses the navigation. The page
// itself only from the application's own origin; "vllink:stop" starts the Stop task and is refused.
bool link_indicator_on_navigation(const std::shared_ptr<lib::App>& app, std::string_view url);
// Moves are saved to the position file; a close request is refused.
void link_indicator_on_window_event(shell::WindowEvent& event);
// The Stop button: the keyboard-and-mouse sessions first, then, 120 ms later, the emergency stop with
// the source "indicator".
void link_indicator_stop_task(const std::shared_ptr<lib::App>& app);

}  // namespace velorn::app::link::indicator
