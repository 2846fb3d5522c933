#pragma once
// net.fetch through the extension network proxy.

#include <cstddef>

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

// Fetches of one extension that may run at once; each holds up to 20 MiB.
inline constexpr std::size_t k_fetches_per_extension = 4;

void ext_network_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
