#pragma once
// secure_init, secure_prepare_setup, secure_commit_setup, secure_discard_setup.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_setup_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::area
