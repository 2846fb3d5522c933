#pragma once
// Clipboard sync commands: the settings, pairing with another device, received items, and the page's
// pastes from the system clipboard.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::clipsync {

void register_clipsync_commands(lib::CommandTable& t);
// `clip_paste_image` and `clip_paste_files` (registered by register_clipsync_commands).
void register_clip_paste_commands(lib::CommandTable& t);

}  // namespace velorn::app::clipsync
