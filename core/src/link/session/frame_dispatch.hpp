#pragma once
// Every received frame of a session: header checks against the line it came on, counting, then the
// channel's handler or, for channel 0, the control records (channel answers and closes, description
// parts, keep-alive, the peer's close, failure reports). Never waits; slow work goes to tasks.

#include <cstdint>
#include <memory>
#include <span>

#include "core/src/link/session/link_session.hpp"

namespace velorn::core::link::session {

inline constexpr std::uint8_t k_record_keepalive = 0x89;
inline constexpr std::uint8_t k_record_session_close = 0x8A;

// "proto:short_frame", "proto:codec", "proto:sealed_on_bulk", "proto:chan_mismatch", "proto:ctl_codec"
// or the record decoder's error; the reader logs them and reads on.
chan::ChanResult<void> link_frame_dispatch(const std::shared_ptr<LinkSession>& session,
                                           std::span<const std::uint8_t> framed, LineKind line_kind,
                                           std::uint8_t line_channel);
// The same with the frame's buffer, handed to the channel's handler whole (ChanHandler::on_frame).
chan::ChanResult<void> link_frame_dispatch(const std::shared_ptr<LinkSession>& session, Bytes&& framed,
                                           LineKind line_kind, std::uint8_t line_channel);

}  // namespace velorn::core::link::session
