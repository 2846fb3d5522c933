#pragma once
// The emergency chord watcher: a passive keyboard capture that runs while the link indicator shows a
// remote connection. Its status word: "" (never started), "starting", "ready", "off" or "failed:"
// with the capture's error text.

#include <memory>
#include <string>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::emergency {

// One call per indicator refresh: starts the watcher when `wanted` turns true, stops it when false.
void emergency_watcher_set(const std::shared_ptr<lib::App>& app, bool wanted);
// Stops the watcher (the indicator emptied, or the link services stop).
void emergency_watcher_stop();
std::string emergency_watcher_status();

}  // namespace velorn::app::link::emergency
