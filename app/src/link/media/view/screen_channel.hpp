#pragma once
// The viewer's handlers of the screen channel (kind 5) and the cursor channel (kind 8), and the
// cursor messages they put on the frame channel. Each handler holds the view weakly.
//   type 2, pointer position: [u8 2][u8 n][n bytes monitor id][u16 x][u16 y][u8 visible][u32 serial]
//   type 3, pointer image:    [u8 3][u32 serial][u16 hot x][u16 hot y][u16 w][u16 h][RGBA pixels]

#include <memory>

#include "app/src/link/media/view/session.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::media::view {

// Pointer images larger than this on a side are dropped.
inline constexpr std::uint16_t k_max_cursor_side = 128;

// A cursor record of the peer as a frame-channel message; other records and positions on monitors
// the view does not request are dropped.
void view_cursor_to_frames(ViewSession& session, const core::link::frame::LinkRecord& record);

std::unique_ptr<core::link::session::ChanHandler> view_screen_channel_handler(std::weak_ptr<ViewSession> session);
std::unique_ptr<core::link::session::ChanHandler> view_cursor_channel_handler(std::weak_ptr<ViewSession> session);

}  // namespace velorn::app::link::media::view
