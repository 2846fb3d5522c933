#pragma once
// secure_names_encrypt, secure_names_decrypt.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_names_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::area
