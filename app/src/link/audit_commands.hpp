#pragma once
// `link_audit`: the link audit log for the main window, a page at a time, newest first, narrowed to
// one device or one kind of event. It only reads what the consent gate and the stops wrote.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link {

void register_audit_commands(lib::CommandTable& table);

}  // namespace velorn::app::link
