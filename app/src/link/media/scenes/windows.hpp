#pragma once
// The viewer windows: one undecorated, always-on-top window without a taskbar entry per assigned
// local monitor, labelled "scene-<n>" (numbers never reused), placed on the shell's monitor that
// matches the local monitor, showing the page "/scene-view?m=<id>". Cleared windows are hidden
// after 180 ms and destroyed once they stayed unassigned for 10 s. With prewarm on, every connected
// monitor that a scene assigns keeps a hidden window with its page loaded and attached, so that a
// switch only shows it.

#include <optional>
#include <string>

#include "app/src/link/media/scenes/records.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "core/src/kvm/session/screens.hpp"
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
std::optional<shell::MonitorInfo> scene_monitor_choose(const core::kvm::session::ScreenDto& local,
                                                       const std::vector<shell::MonitorInfo>& shell_monitors);
std::optional<shell::MonitorInfo> scene_monitor_lookup(lib::App& app, const std::string& local_monitor_id);

void scene_viewer_open(lib::App& app, const Assign& assign);

// scene_viewer_open in two steps, so that an apply records every window of the scene (and so its
// frame fan-out) before it asks for key frames, and shows the windows while those travel.
struct SceneViewerAssigned {
    std::string label;
    std::optional<SceneWindowPeer> peer;
    bool changed = false;  // the window shows another stream (or is new)
};
// Records the assignment in the window table (making the entry when there is none).
SceneViewerAssigned scene_viewer_assign(const Assign& assign);
// Builds or updates, places and shows the window; false when it could not be built.
bool scene_viewer_show(lib::App& app, const Assign& assign, const SceneViewerAssigned& assigned);
void scene_window_clear(lib::App& app, const std::string& local_monitor_id);
void scene_window_place(lib::App& app, const std::string& label, const std::string& local_monitor_id);

// With prewarm on, opens a hidden window for each connected local monitor a scene assigns that has
// none; windows opened so and never assigned since are cleared when prewarm is off or no scene
// assigns their monitor any more. Called after applies and configuration changes, on the runtime.
void scene_windows_prewarm(lib::App& app);

// The shell destroyed a window: its entry goes when it still carries that label.
void scene_window_destroyed(const std::string& label);

// The navigation check of viewer windows: the application's own pages only.
bool scene_window_navigation(const std::string& url);

}  // namespace velorn::app::link::media::scenes
