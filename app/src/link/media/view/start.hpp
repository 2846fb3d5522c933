#pragma once
// `link_view_start`: waits for the device's ready link, creates its view (or re-attaches the running
// one to the new frame channel), opens the screen, cursor and input channels, requests the monitors
// the caller or the monitor map chose, and starts the picture checks.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/src/lib/command_table.hpp"
#include "app/src/link/media/view/session.hpp"
#include "core/src/link/chan/chan_error.hpp"

namespace velorn::app::link::media::view {

// The device's ready link within 15 s (polled every 200 ms), after asking the phone companion to dial
// the device's line: "transport_too_weak" over the relay, the companion's reason when the phone's line
// failed meanwhile ("android_media_key_mismatch", ...), "peer_offline" after the 15 s.
boost::asio::awaitable<Result<std::shared_ptr<core::link::session::LinkHandle>>> view_wait_peer_online(
    std::int64_t device);

// Starts the device's view on the link (or hands a running one the new frame sink and monitors):
// screen, cursor and input channels, the monitors requested, the picture checks. The failure's text
// says why the screen cannot be shown ("transport_too_weak", a refusal, ...).
boost::asio::awaitable<Result<void>> view_session_run(std::shared_ptr<core::link::session::LinkHandle> link,
                                                      std::vector<std::string> monitors,
                                                      std::filesystem::path folder, FrameSink frames,
                                                      EventSink events);

// The text a view reports for a channel that did not open: a refusal's code or reason as the page
// shows it (a reason it has no text for is "error"), a link error's own text.
std::string view_open_error_text(const core::link::chan::ChanError& error);

void register_view_start_command(lib::CommandTable& table);

}  // namespace velorn::app::link::media::view
