#pragma once
// secure_device_public_key, secure_device_self, secure_wrap_for, secure_confirm_verify.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_device_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::area
