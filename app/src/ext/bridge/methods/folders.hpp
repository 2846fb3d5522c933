#pragma once
// files.*: folders the user picked for an extension and the files inside them.

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

void ext_folders_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
