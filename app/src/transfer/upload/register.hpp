#pragma once
// Registration of the upload commands (state UploadFeature).

#include "app/src/lib/command_table.hpp"

namespace velorn::app::transfer::upload {

void register_upload_commands(lib::CommandTable& table);

}  // namespace velorn::app::transfer::upload
