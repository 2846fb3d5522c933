#pragma once
// ui.openExternal and browser.open: links opened in the system's browser with the user's consent.

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

void ext_links_method(lib::App& app, const BridgeCall& call, BridgeDone done);

}  // namespace velorn::app::ext
