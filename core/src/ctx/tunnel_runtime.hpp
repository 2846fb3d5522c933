#pragma once
// The runtime of the port tunnel's local sockets and pumps.

#include "core/src/ctx/runtime.hpp"

namespace velorn::core::ctx {

// Installs the runtime of the port tunnel's local sockets and pumps (the application's one-worker
// "velorn-tunnel"): a tunnelled connection's local reads and writes run beside the link's sealing and
// network I/O on "velorn-link" instead of taking turns with them on one thread. A later call changes
// nothing.
void set_tunnel_runtime(RuntimeHandle handle);

// The handle in the tunnel slot; the link runtime when none was installed.
RuntimeHandle tunnel_runtime_handle();

}  // namespace velorn::core::ctx
