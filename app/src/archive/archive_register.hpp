#pragma once
// Registration of the archive commands: archive_list, archive_extract, archive_create.

#include <memory>

#include "app/src/transfer/command_seam.hpp"
#include "app/src/transfer/path_access.hpp"

namespace velorn::app::archive {

// `access` is shared with the other file features for the life of the command table.
void register_archive_commands(transfer::CommandSink& sink, std::shared_ptr<transfer::PathAccess> access);

}  // namespace velorn::app::archive
