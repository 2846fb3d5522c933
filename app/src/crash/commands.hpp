#pragma once
// The front end's crash commands: identity and on/off state, breadcrumbs, its own reports, the stored
// reports, and the clean-exit mark.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::crash {

void register_crash_commands(lib::CommandTable& table);

}  // namespace velorn::app::crash
