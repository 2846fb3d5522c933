#pragma once
// The data-channel transport of WebRTC links: pre-negotiated channels by channel byte, opened and
// turned into whole-message pipes (DetachedChannel) with a framing of their own, and the path of the
// selected candidate pair.
//
// Every data-channel message is [more u8][payload]. Reliable channels are "chunked": a message is cut
// into pieces of 61,440 bytes, `more` = 1 on every piece but the last. Unreliable channels carry one
// message of at most 65,534 bytes per data-channel message, `more` = 0. Errors use the channel error
// texts: "closed", "timeout", "too_large", "dc_create: ...".

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/link/rtc/link_path.hpp"
#include "core/src/link/rtc/pair_describe.hpp"
#include "core/src/link/rtc/peer_connection.hpp"

namespace velorn::core::link::rtc {

inline constexpr std::chrono::seconds k_dc_open_wait{15};
inline constexpr std::size_t k_dc_recv_buffer = 65'600;
inline constexpr std::size_t k_dc_piece = 61'440;
inline constexpr std::size_t k_dc_unchunked_max = 65'534;
inline constexpr std::size_t k_dc_chunked_max = 4'194'304;
inline constexpr std::uint64_t k_dc_low_water = 131'072;
inline constexpr std::uint64_t k_dc_high_water = 262'144;
inline constexpr std::chrono::milliseconds k_dc_recheck{20};
inline constexpr std::chrono::seconds k_dc_drain_wait{60};

namespace detail {
struct DcShared;
}

// A created channel that may not be open yet.
struct PendingChannel {
    ctx::Pending<void> opened;  // completes when the channel opens; cancelled when it goes away first
    std::shared_ptr<DataChannel> channel;
    std::uint8_t channel_byte = 0;
    bool chunked = true;  // reliable channels; only they carry messages longer than one piece
    std::shared_ptr<detail::DcShared> shared;  // what the channel received and signalled since creation
};

// An open channel as a whole-message pipe; shared by its holders. Serves as a message link: send,
// receive, and the path of the session it belongs to.
class DetachedChannel {
  public:
    DetachedChannel(PendingChannel pending, PathHolder path);

    std::uint8_t channel_byte() const { return m_channel_byte; }
    bool chunked() const { return m_chunked; }
    DataChannel& channel() const { return *m_channel; }

    boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> message);
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> recv();
    // The session's path; values above 5 read as 5.
    std::uint8_t path() const;

  private:
    friend boost::asio::awaitable<Result<void>> rtc_dc_send(DetachedChannel&, std::span<const std::uint8_t>);
    friend boost::asio::awaitable<Result<std::vector<std::uint8_t>>> rtc_dc_recv(DetachedChannel&);

    std::shared_ptr<DataChannel> m_channel;
    std::shared_ptr<detail::DcShared> m_shared;  // received messages, read lock, low-water signal
    PathHolder m_path;
    std::uint8_t m_channel_byte;
    bool m_chunked;
};

// Creates the pre-negotiated channel "vq<byte>" with stream id = byte: ordered and reliable, or
// unordered without retransmissions.
boost::asio::awaitable<Result<PendingChannel>> rtc_dc_create(PeerConnection& pc, std::uint8_t channel_byte,
                                                             Delivery delivery);

// Waits for the channel to open (at most k_dc_open_wait: "timeout"; gone before: "closed") and makes
// it a DetachedChannel reading the session's path from `path`.
boost::asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> rtc_dc_detach(PendingChannel pending,
                                                                               PathHolder path);

// Sends one message. Chunked: pieces with flow control (while more than k_dc_high_water bytes are
// queued, wait for the low-water signal or k_dc_recheck, at most k_dc_drain_wait per piece).
// Unchunked: "too_large" above k_dc_unchunked_max. A failed write gives "closed". Takes no lock, so
// two messages sent at once on one chunked channel may interleave.
boost::asio::awaitable<Result<void>> rtc_dc_send(DetachedChannel& channel,
                                                 std::span<const std::uint8_t> message);

// Receives one whole message; one receiver at a time. "closed" when the channel ended; "too_large"
// when a chunked message grows past k_dc_chunked_max (its remaining pieces then start the next one).
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> rtc_dc_recv(DetachedChannel& channel);

// Closes the channel; failures are ignored.
void rtc_close(DetachedChannel& channel);

// The selected candidate pair of the connection, described; nullopt when none is selected yet.
boost::asio::awaitable<std::optional<PairDescription>> rtc_selected_pair(PeerConnection& pc);

}  // namespace velorn::core::link::rtc
