#pragma once
// `link_view_fullscreen`: the main window full screen on one chosen local monitor, or stretched
// without frame and on top over several, and back. The window's state from before a stretch is kept
// in one process-wide slot until the restore.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link::media::view {

void register_fullscreen_command(lib::CommandTable& table);

}  // namespace velorn::app::link::media::view
