#pragma once
// The session-token commands: auth_token_get, auth_token_set, auth_token_clear.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::auth_token {

void register_auth_token_commands(lib::CommandTable& table);

}  // namespace velorn::app::auth_token
