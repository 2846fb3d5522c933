#pragma once
// The viewer windows: one undecorated, always-on-top window without a taskbar entry per assigned
// local monitor, labelled "scene-<n>" (numbers never reused), placed on the shell's monitor that
// matches the local monitor, showing the page "/scene-view?m=<id>". Cleared windows are hidden
// after 180 ms and destroyed once they stayed unassigned for 10 s.

#include <optional>
#include <string>

#include "app/src/link/media/scenes/scene_records.hpp"
#include "core/src/kvm/screens.hpp"
#include "shell/include/windows.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

inline constexpr std::string_view k_scene_label_prefix = "scene-";

// "/scene-view?m=" and the id, its bytes outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string scene_view_page(const std::string& local_monitor_id);

// The shell's monitor for a local monitor: same unique name, same rectangle, a position within 2
// pixels, the only one, else the nearest by position then size.
std::optional<shell::MonitorInfo> scene_monitor_choose(const core::kvm::ScreenDto& local,
                                                       const std::vector<shell::MonitorInfo>& shell_monitors);
std::optional<shell::MonitorInfo> scene_monitor_lookup(lib::App& app, const std::string& local_monitor_id);

void scene_viewer_open(lib::App& app, const Assign& assign);
void scene_window_clear(lib::App& app, const std::string& local_monitor_id);
void scene_window_place(lib::App& app, const std::string& label, const std::string& local_monitor_id);

// The shell destroyed a window: its entry goes when it still carries that label.
void scene_window_destroyed(const std::string& label);

// The navigation check of viewer windows: the application's own pages only.
bool scene_window_navigation(const std::string& url);

}  // namespace velorn::app::link::media::scenes
