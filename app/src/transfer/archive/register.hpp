#pragma once
// Registration of the archive commands: archive_list, archive_extract, archive_create.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::transfer::archive {

void register_archive_commands(lib::CommandTable& table);

}  // namespace velorn::app::transfer::archive
