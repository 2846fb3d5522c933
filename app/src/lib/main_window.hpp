#pragma once
// The main window: its label, its definition and bringing it to the front.

#include "shell/include/windows.hpp"

namespace velorn::app::lib {

class App;

inline constexpr const char* k_main_label = "main";

// "main": 1280 x 800, at least 360 x 600, the front end's index page.
shell::WindowSpec main_window_spec(bool visible);

// Shows, un-minimises and focuses the main window, each step whatever the last one did; nothing
// without a main window. Any thread.
void show_main_window(App& app);

}  // namespace velorn::app::lib
