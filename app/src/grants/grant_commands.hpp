#pragma once
// The grant commands of the front end: grants_state, grant_set, grant_regrant, grant_tunnel,
// usage_set and grants_hub_in. Each answers only the main window ("forbidden" otherwise).

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::grants {

void register_grants_commands(lib::CommandTable& table);

}  // namespace velorn::app::grants
