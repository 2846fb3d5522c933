#pragma once
// Terminal commands: ssh_connect, ssh_write, ssh_resize, ssh_close and ssh_read_key_file. Output reaches
// every window as "ssh://output" {session_id, data: bytes as numbers}; the end of a session as
// "ssh://closed" with the bare session id, once.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::ssh {

void register_terminal_commands(lib::CommandTable& table);

}  // namespace velorn::app::ssh
