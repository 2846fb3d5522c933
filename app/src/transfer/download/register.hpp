#pragma once
// Registration of the download commands (dl_start, dl_cancel, dl_discard) and the pickers
// (fs_pick_save_file, fs_pick_download_dir); state DownloadFeature.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::transfer::download {

void register_download_commands(lib::CommandTable& table);

}  // namespace velorn::app::transfer::download
