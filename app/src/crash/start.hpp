#pragma once
// Starting crash reporting for the application: the monitor as a managed state, its catchers, and its
// steps in the exit paths.

namespace velorn::app::lib {
class App;
}

namespace velorn::app::crash {

// On the setup thread, right after the store files are loaded and before anything acts on "--hidden".
void crash_monitor_start(lib::App& app);

}  // namespace velorn::app::crash
