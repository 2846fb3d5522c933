#pragma once
// The scenes' commands: configuration (`link_scenes_get`, `link_scenes_set`, `link_scenes_media_set`,
// `link_scene_apply`, `link_scenes_shortcuts_configure`) from the main window, and the viewer
// windows' own (`link_scene_attach`, `link_scene_focus`, `link_scene_keyframe`, `link_scene_local`,
// `link_scene_input`). Each checks the calling window's label itself.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link::media::scenes {

void register_scenes_commands(lib::CommandTable& table);

}  // namespace velorn::app::link::media::scenes
