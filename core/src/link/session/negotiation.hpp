#pragma once
// In-band negotiation over the control channel: the offer exchange, received description messages,
// media renegotiation with the permission exchange ("may", "go", "nogo", "skip") and glare.
// Glare between two peers both in have-local-offer resolves by device id: the smaller id's offer
// wins and the other side rolls its own offer back and answers.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/src/link/session/link_session.hpp"

namespace velorn::core::link::session {

struct Glare {};
// applied, glare, or an error.
using OfferResult = std::variant<std::monostate, Glare, chan::ChanError>;

// Sends a description message in parts (deflated when the peer takes it).
chan::ChanResult<void> link_desc_send(LinkSession& session, std::string_view type, std::string_view sdp);

// One offer exchange; the caller holds the negotiation lock.
boost::asio::awaitable<OfferResult> link_offer_exchange(std::shared_ptr<LinkSession> session,
                                                        std::shared_ptr<SessionPeer> peer);
// The task of one complete received description body.
boost::asio::awaitable<void> link_desc_handle(std::shared_ptr<LinkSession> session, Bytes body);

// Schedules one renegotiation (at most one waiting for the negotiation lock).
void link_renegotiate_schedule(const std::shared_ptr<LinkSession>& session);
// The hook a media sender calls after changing tracks; holds the session weakly.
std::function<void()> link_renegotiate_on_change(const std::shared_ptr<LinkSession>& session);
boost::asio::awaitable<void> link_renegotiate(std::shared_ptr<LinkSession> session);
boost::asio::awaitable<void> link_grant_offer(std::shared_ptr<LinkSession> session);

// Failures in a row after which renegotiation stops retrying and the session is closed (Transport).
inline constexpr std::uint32_t k_renegotiate_max_failures = 6;
// The peer's "may" requests answered or queued at once; more are answered "nogo".
inline constexpr std::uint32_t k_grants_waiting_max = 2;
// The peer's description bodies handled at once; more are answered "reject" with "busy".
inline constexpr std::uint32_t k_desc_bodies_max = 8;

}  // namespace velorn::core::link::session
