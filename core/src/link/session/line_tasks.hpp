#pragma once
// The two tasks of every frame line (writer and reader) and what a failed line means for the
// session: a lost channel, a lost bulk line, or the end of the session.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/src/link/session/link_session.hpp"

namespace velorn::core::link::session {

boost::asio::awaitable<void> link_line_writer(std::weak_ptr<LinkSession> session, std::shared_ptr<FrameLine> line);
boost::asio::awaitable<void> link_line_reader(std::weak_ptr<LinkSession> session, std::shared_ptr<FrameLine> line);
// Writes one frame the caller claimed the line for (FrameLine::claim; counted as sent) from the
// caller's coroutine, as the writer would; a failure ends the line as under the writer.
boost::asio::awaitable<chan::ChanResult<void>> link_line_write_claimed(std::weak_ptr<LinkSession> session,
                                                                       std::shared_ptr<FrameLine> line, Bytes framed);

// One frame read from `line` by its transport's own reader (a line made by link_chan_new_fed), opened
// and dispatched as the line's reader task would; false once the line is done with (the session gone
// or closing, the line shut, or the frame failed it, which ends the line as under its reader).
bool link_line_deliver(const std::weak_ptr<LinkSession>& session, const std::shared_ptr<FrameLine>& line, Bytes got);

// A failed control or relay line closes the session: a frame that does not open there (or another
// protocol error) as a key mismatch, other failures as Transport.
boost::asio::awaitable<void> link_line_failed(std::shared_ptr<LinkSession> session, chan::ChanError error,
                                              LineKind kind, std::uint8_t channel);

// Waits for the session's first control frame: true once one came, false once the session stopped
// or is gone. Holds the session only between waits.
boost::asio::awaitable<bool> link_await_control_frame(std::weak_ptr<LinkSession> session);

// The peer's close record.
boost::asio::awaitable<void> link_peer_closed(std::shared_ptr<LinkSession> session, std::uint8_t code);

// The Cap of a session closed because the peer spoke the protocol wrongly.
caps_registry::Cap protocol_failure_cap(const std::string& detail);
// The Cap of a session whose control or relay line carried a frame that did not open (the detail
// says what failed: "decrypt_failed", a replayed nonce, ...).
caps_registry::Cap key_mismatch_cap(const std::string& detail);

}  // namespace velorn::core::link::session
