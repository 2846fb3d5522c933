#pragma once
// The small application commands: the main window, platform facts, start at login, the interface
// language, object ids, front-end debug lines, and the phone-only commands answered with fixed values.

#include <string>

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {

void register_app_commands(CommandTable& table);

// "linux-x86_64": the system and the processor architecture of the build.
std::string app_platform();
// 16 random bytes, URL-safe Base64 without padding: 22 characters.
std::string new_object_id();

}  // namespace velorn::app::lib
