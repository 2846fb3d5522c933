#pragma once

#include "app/src/lib/command_table.hpp"

namespace velorn::app::sync {

// Registers the sync commands (sync_*, device_settings_*).
void register_sync_commands(lib::CommandTable& table);

}  // namespace velorn::app::sync
