#include "core/src/link/caps_registry/core_services.hpp"

#include "core/src/link/bulk/bulk_line.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/server.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"

namespace velorn::core::link::caps_registry {

void core_services_register(session::LinkContext& context) {
    context.register_service(bulk::bulk_channel_service());
    context.register_service(chan::files::files_channel_service());
    context.register_service(chan::fs::fs_channel_service());
    context.register_service(std::make_shared<tunnel::TunnelChannelService>(tunnel::tunnel_state()));
}

}  // namespace velorn::core::link::caps_registry
