#pragma once
// Keeps the link indicator's state current: the rows of remote use, the `link:indicator` event to
// every window, and the emergency chord watcher, which runs while there is a row.

#include <cstdint>
#include <memory>
#include <string>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::indicator {

// Schedules a refresh 60 ms from now unless one is pending: a burst of changes makes one refresh.
void link_indicator_start(const std::shared_ptr<lib::App>& app);
// One refresh, at once.
void link_indicator_refresh(const std::shared_ptr<lib::App>& app);

// The device controlling this device's keyboard and mouse, from the controller; each change refreshes.
void indicator_kvm_controller_set(const std::shared_ptr<lib::App>& app, std::string name, std::int64_t device_id, std::int64_t since);
void indicator_kvm_controller_clear(const std::shared_ptr<lib::App>& app, std::int64_t device_id);

}  // namespace velorn::app::link::indicator
