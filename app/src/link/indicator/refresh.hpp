#pragma once
// Keeps the link indicator's state current: the rows of remote use, the `link:indicator` event to
// every window, and the emergency chord watcher, which runs while there is a row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::indicator {

// Schedules a refresh 60 ms from now unless one is pending: a burst of changes makes one refresh.
void link_indicator_start(const std::shared_ptr<lib::App>& app);
// Whether a refresh is scheduled and has not started yet.
bool link_indicator_refresh_pending();
// One refresh, at once.
void link_indicator_refresh(const std::shared_ptr<lib::App>& app);

// The device controlling this device's keyboard and mouse, from the controller; each change refreshes.
void indicator_kvm_controller_set(const std::shared_ptr<lib::App>& app, std::string name, std::int64_t device_id, std::int64_t since);
void indicator_kvm_controller_clear(const std::shared_ptr<lib::App>& app, std::int64_t device_id);

// The rule the keyboard-and-mouse controller applies every 250 ms to the session in which this device
// is controlled: the indicator must stay visible. Only what the window system reports counts (hidden
// or minimised). A first miss rebuilds the window and marks `hidden_since`; a miss more than 1 s after
// the mark answers EndControl, and the controller audits "indicator_hidden" and ends control.
enum class KvmHideVerdict { Keep, EndControl };
KvmHideVerdict link_indicator_kvm_visibility(const std::shared_ptr<lib::App>& app,
                                             std::optional<std::chrono::steady_clock::time_point>& hidden_since,
                                             std::chrono::steady_clock::time_point now);

}  // namespace velorn::app::link::indicator
