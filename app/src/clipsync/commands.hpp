#pragma once
// Clipboard sync commands: the settings, and pairing with another device.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::clipsync {

void register_clipsync_commands(lib::CommandTable& t);

}  // namespace velorn::app::clipsync
