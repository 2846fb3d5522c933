#include "app/src/crash/start.hpp"

#include "app/src/crash/catchers.hpp"
#include "app/src/crash/monitor.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::crash {

void crash_monitor_start(lib::App& app) {
    auto monitor = std::make_shared<CrashMonitor>(CrashMonitor::Options{
        .data_folder = app.dirs().data, .args = app.args(), .clock = &app.clock()});
    if (!app.states().manage(monitor)) return;
    monitor->start();
    install_crash_catchers(*monitor);
    app.exit_hooks().crash_mark_clean_exit = [monitor] { monitor->mark_clean_exit(); };
    app.exit_hooks().write_crash_session = [monitor] { monitor->rearm(); };
}

}  // namespace velorn::app::crash
