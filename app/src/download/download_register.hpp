#pragma once
// Registration of the download commands: dl_start, dl_cancel, dl_discard.

#include <memory>

#include "app/src/download/download_commands.hpp"
#include "app/src/transfer/command_seam.hpp"

namespace velorn::app::download {

// The state, the path guard and the dependencies live as long as the command table.
void register_download_commands(transfer::CommandSink& sink, DownloadDeps deps,
                                std::shared_ptr<transfer::PathAccess> access, std::shared_ptr<DownloadState> state);

}  // namespace velorn::app::download
