#pragma once
// Channels of the file channel (kind 3) and the file-system channel (kind 4) opened on a device's
// live link for callers that wait (command threads, the file channel's senders): the link's open runs
// on the core runtime and the caller waits for its answer. `live_open_install` gives both channels
// these ways in.

#include <cstdint>
#include <memory>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/chan/fs/client.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::chan {

// Opens a channel of `kind` with an empty label on the device's live link; the link keeps the
// handler for the channel's life. The answer names the link it was opened on. "peer_offline" when the
// device has no usable link. Blocks until the peer answers or the link's open times out: never call it
// on a core runtime worker.
ChanResult<fs::OpenedChannel> live_open_channel(const session::LinkState& state, std::int64_t device_id,
                                                std::uint8_t kind, std::shared_ptr<session::ChanHandler> handler);
// Closes the channel on the link it was opened on; nothing when that link is gone (the device's newer
// link has channels of its own under the same ids).
void live_close_channel(const fs::OpenedChannel& opened);

// Installs the opening hooks of the file channel and of the file-system client on `state` (the
// process-wide link state when none), keeping their other hooks.
void live_open_install(std::shared_ptr<session::LinkState> state = nullptr);

}  // namespace velorn::core::link::chan
