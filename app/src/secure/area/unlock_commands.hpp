#pragma once
// secure_unlock_password, secure_unlock_device, secure_unlock_recovery, secure_lock, secure_info,
// secure_forget_device, secure_password_score.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_unlock_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::area
