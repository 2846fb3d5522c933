#pragma once
// The core library's channel services: the file channel (kind 3), the file-system channel (kind 4),
// the bulk line (kind 9) and the port tunnel (kind 12, on the process-wide tunnel state). They are registered with the link's channel table when the capability
// registry starts, before the consent gate wraps the table's services, so every channel a peer opens
// of these kinds is gated and tracked like the application's own.

#include "core/src/link/session/link_context.hpp"

namespace velorn::core::link::caps_registry {

void core_services_register(session::LinkContext& context);

}  // namespace velorn::core::link::caps_registry
