#pragma once
// Opening a channel towards the peer and accepting the peer's open requests, with the id rules, the
// admission, the service's check, the consent gate and the data channel of each new channel.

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

// Refusal codes of record 0x83.
inline constexpr std::uint8_t k_refuse_kind = 4;
inline constexpr std::uint8_t k_refuse_busy = 5;
inline constexpr std::uint8_t k_refuse_weak = 7;
inline constexpr std::uint8_t k_refuse_paused = 8;
inline constexpr std::uint8_t k_refuse_id = 9;
inline constexpr std::uint8_t k_refuse_not_granted = 10;
inline constexpr std::uint8_t k_refuse_key_changed = 11;

// An open the peer refused busy: it holds as many channels of the kind as it takes (an older one's
// close may be on its way), so asking again a little later can succeed.
inline bool chan_refused_busy(const chan::ChanError& e) {
    return e.kind == chan::ChanError::Kind::Rejected && e.code == k_refuse_busy;
}

// An open the peer refused for its id: it could not make that id's stream.
inline bool chan_refused_id(const chan::ChanError& e) {
    return e.kind == chan::ChanError::Kind::Rejected && e.code == k_refuse_id;
}

// An open worth asking again: refused busy, or refused for its id (the next open of a kind whose fixed
// id was refused takes another id).
inline bool chan_refused_for_now(const chan::ChanError& e) { return chan_refused_busy(e) || chan_refused_id(e); }

inline constexpr std::uint8_t k_record_open = 0x81;
inline constexpr std::uint8_t k_record_accepted = 0x82;
inline constexpr std::uint8_t k_record_fail_report = 0x8B;

boost::asio::awaitable<chan::ChanResult<OpenedChannel>> link_session_open_channel(
    std::shared_ptr<LinkSession> session, std::uint8_t kind, std::string label,
    std::unique_ptr<ChanHandler> handler);

// One received open request: a task answers it with 0x82, or 0x83 (after 0x8B when the service of
// the kind refused with a Cap), and leaves nothing behind on a refusal. Past the requests in flight
// it is refused busy at once; a peer that draws refusals past its budget is closed as a protocol
// failure ("open_flood"), and its later requests go unanswered.
void link_open_request(const std::shared_ptr<LinkSession>& session, std::string label, std::uint8_t channel,
                       std::uint8_t kind);

// Makes sure the channel has a line: the relay carries every channel; ids 0 to 2 keep theirs;
// others get a new data channel ("closed" without a peer connection).
boost::asio::awaitable<chan::ChanResult<void>> link_ensure_data_line(std::shared_ptr<LinkSession> session,
                                                                    std::uint8_t channel, std::uint8_t kind);

// The port of a tunnel label (exactly two bytes, big-endian).
std::optional<std::uint16_t> link_chan_port_from_label(bool tunnel, std::string_view label);

}  // namespace velorn::core::link::session
