#pragma once
// The channel services of screen sending: the screen channel (kind 5), whose handler runs a
// ScreenActor while the channel is open, and the cursor channel (kind 8), whose handler gives the
// link's CursorState its sender. The screen service refuses a channel when capture cannot work here
// (the environment check's state) and with "transport_too_weak" when the peer's live link carries no
// media or runs over the service's WebSocket relay (path 3); TURN relays are served.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/link/media_tx/media_sender.hpp"
#include "core/src/link/session/link_context.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

// The media sender and path byte of the peer's live link (no sender: none, or no media).
struct ScreenMediaRoute {
    std::shared_ptr<core::link::media_tx::MediaSender> sender;
    std::uint8_t path = 255;
};
using ScreenRouteLookup = std::function<ScreenMediaRoute(std::int64_t device_id)>;

inline constexpr std::uint8_t k_path_ws = 3;

// Screen channels a peer may have open on one session at once (each runs an actor and its captures):
// a viewer asks for all the monitors it shows over one channel, and one more lets a view started
// again open its channel before the older one's close has reached this side.
inline constexpr std::size_t k_screen_channels_per_session = 2;
// Cursor channels likewise: a view opens one (a newer one takes the device's pointer over), and one
// more lets a view started again open its channel before the older one's close has arrived.
inline constexpr std::size_t k_cursor_channels_per_session = 2;

// `route` empty: the media sender of the session each channel came on (of the device's live link in
// the registry for an accept that names no session).
std::shared_ptr<core::link::session::ChannelService> screen_channel_service(
    std::shared_ptr<const platform::screen::ScreenSystem> system, std::optional<std::string> desktop,
    ScreenRouteLookup route = nullptr);
std::shared_ptr<core::link::session::ChannelService> cursor_channel_service();

// Whether this side serves `device_id` a screen channel now (one the peer opened, open and not yet
// closed); a screen channel this side opened to view the peer does not count.
bool screen_served_to(std::int64_t device_id);

}  // namespace velorn::app::link::media::screen
