#pragma once
// The servers family: the extension's game servers at the service (list, create, delete, invite)
// and over its realtime hub connection (join, send, leave).

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

void ext_servers_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
