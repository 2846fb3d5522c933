#pragma once
// The view's input channel: opened on the link (kind 1), greeted with the hello, kept alive while the
// pointer is inside the view, and opened again with back-off when the peer closes it during the view.

#include <memory>

#include "app/src/link/media/view/session.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::media::view {

// The reason text of a refused channel (codes 1 to 11), "error" for any other code.
std::string view_fail_reason(std::uint8_t code);

// The handler of the view's input channel (kind 1): status messages in, the close out to the view.
std::unique_ptr<core::link::session::ChanHandler> view_input_channel_handler(std::weak_ptr<ViewSession> session);

// Starts the input task on the core runtime and installs the session's reopen (the same task after a
// delay). Nothing when the view has no link.
void view_input_start(const std::shared_ptr<ViewSession>& session);

}  // namespace velorn::app::link::media::view
