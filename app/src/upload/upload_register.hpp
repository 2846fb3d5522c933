#pragma once
// Registration of the upload commands.

#include <memory>

#include "app/src/transfer/command_seam.hpp"
#include "app/src/upload/upload_commands.hpp"

namespace velorn::app::upload {

// The dependencies, the state and the path guard live as long as the command table.
void register_upload_commands(transfer::CommandSink& sink, std::shared_ptr<const UploadDeps> deps,
                              std::shared_ptr<UploadState> state, std::shared_ptr<transfer::PathAccess> access);

}  // namespace velorn::app::upload
