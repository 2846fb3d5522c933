#pragma once
// notify: a desktop notification of an extension within its budget per minute.

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

void ext_notify_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
