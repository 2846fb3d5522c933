#pragma once
// Closing a session, once, whatever the cause: the close record to the peer, every channel's
// handler told, lines, data channels and peer connection closed, the registry entry removed, the
// usage and the end reported to the service, and the last `link:session`.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/link/session/link_session.hpp"

namespace velorn::core::link::session {

// Close codes of record 0x8A.
inline constexpr std::uint8_t k_close_normal = 0;
inline constexpr std::uint8_t k_close_emergency = 8;
inline constexpr std::uint8_t k_close_failure = 9;

// The reason the service hears for a cause (none for SessionEnded, which the service reported, and
// none for Peer, whose side ends the session itself), and the code the peer hears.
std::optional<std::string> close_reason_text(const CloseCause& cause);
std::uint8_t close_record_code(const CloseCause& cause);
// "Local", "Peer(8)", "SessionEnded(\"revoked\")", "Failed(...)".
std::string close_cause_debug(const CloseCause& cause);

boost::asio::awaitable<void> link_session_close(std::shared_ptr<LinkSession> session, CloseCause cause);

// The end at exit, without a wait: what the close does to the session's channels, lines, peer
// connection and live-table entry, at once (also while a close waits to send its record); nothing is
// sent and the service is not told (the exit ends the service's sessions itself). Nothing when an end
// ran already.
void link_session_stop_now(const std::shared_ptr<LinkSession>& session);

boost::asio::awaitable<void> link_session_end_remote(std::shared_ptr<SessionApi> api, std::string session_id,
                                                    std::optional<api::UsageReport> delta,
                                                    std::optional<std::string> reason);

}  // namespace velorn::core::link::session
