#pragma once
// The sign-in commands of the front end: pending requests, their acknowledgement and the answer.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::programs::login {

void register_program_login_commands(lib::CommandTable& table);

}  // namespace velorn::app::programs::login
