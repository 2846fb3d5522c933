#pragma once
// The LAN bulk line: a direct TCP connection between two devices of a WebRTC session that settled on
// a host candidate pair, secured with Noise KK bound to the session ("vlink-bulk/1", the session id,
// both ids and a one-time token) and attached to the session as its bulk line (path 4).
//
// Negotiated over the bulk channel (kind 9): the accepting side listens on its own address of the
// pair and sends one 18-byte offer (codec 2: u16 big-endian port, 16-byte token); the opener connects
// to the peer's address at that port. Closing the bulk channel drops the line.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/session/link_context.hpp"

namespace velorn::core::link::bulk {

using Token = std::array<std::uint8_t, 16>;

inline constexpr std::size_t k_offer_len = 18;
inline constexpr std::uint16_t k_lowest_port = 1024;
inline constexpr std::chrono::seconds k_listen_window{15};
inline constexpr std::chrono::seconds k_connect_wait{10};

// What a session that may carry a bulk line tells about itself.
struct BulkLineDetails {
    std::string session_id;
    std::int64_t local_id = 0;
    noise::SecretKey local_private;
    noise::PublicKey peer_public{};
    std::optional<boost::asio::ip::tcp::endpoint> local_address;  // this device's side of the pair
    std::optional<boost::asio::ip::tcp::endpoint> peer_address;
    // This device's host addresses in the session: the peer's own selected pair may name any of them,
    // so the listening side listens on each of them too.
    std::vector<boost::asio::ip::address> local_host_addresses;
    bool test_host = false;  // loopback counts as private only then
};

// The session side of bulk lines, filled by the session registry.
class BulkLineHost {
  public:
    virtual ~BulkLineHost() = default;
    // None while the device's session has no host pair (or no session).
    virtual std::optional<BulkLineDetails> bulk_info(std::int64_t device_id) = 0;
    // 255 attached, 0 when the device has no live session any more.
    virtual std::uint8_t attach(std::int64_t device_id, std::shared_ptr<noise_tcp::NoiseTcpLink> line) = 0;
    // A failed task: the bulk channel is closed with "bulk_timeout" or "bulk_failed".
    virtual void line_closed(std::int64_t device_id, const chan::ChanError& error) = 0;
    // The bulk channel closed: the session lets its bulk line go.
    virtual void drop_line(std::int64_t device_id) = 0;
};

void bulk_set_host(std::shared_ptr<BulkLineHost> host);
std::shared_ptr<BulkLineHost> bulk_host();

// LAN-private: 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10, and loopback (127/8,
// ::1) only with `loopback`. IPv4-mapped and unspecified addresses are not.
bool lan_private(const boost::asio::ip::address& address, bool loopback);

// The Noise prologue of link handshakes: protocol|argument|smaller id|larger id|payload.
std::vector<std::uint8_t> link_binding_string(std::string_view protocol, std::string_view argument, std::int64_t a,
                                              std::int64_t b, std::span<const std::uint8_t> payload);

enum class BulkRole : std::uint8_t { Opener, Acceptor };

// The handler of the bulk channel: the acceptor listens and offers, the opener takes the first valid
// offer and connects.
std::unique_ptr<session::ChanHandler> bulk_chan_handler(std::int64_t device_id, BulkRole role);

// Accepts bulk channels (kind 9) while the device's session has bulk details, else refuses with
// unsupported "transport_too_weak".
std::shared_ptr<session::ChannelService> bulk_channel_service();

// Ends a side from its channel's close, from any thread: the listening side's listeners close, and a
// line either side makes after that is not attached nor its failure reported.
class LineStop {
  public:
    void stop();
    // Sets the call that closes the listeners; false once stopped (the caller ends).
    bool arm(std::function<void()> close);
    bool stopped() const;

  private:
    mutable std::mutex m_mutex;
    bool m_stopped = false;
    std::function<void()> m_close;
};

// The two sides; each reports its failure through the host's line_closed and answers it. Each ends
// "closed" at once once `stop` is stopped: the listening side also while it waits for handshakes still
// under way when its `window` (k_listen_window) ended, the dialling side while it connects or shakes
// hands.
boost::asio::awaitable<chan::ChanResult<void>> bulk_listen_task(std::shared_ptr<session::ChannelSink> sink,
                                                                std::uint8_t channel, std::int64_t device_id,
                                                                std::shared_ptr<LineStop> stop = nullptr,
                                                                std::chrono::milliseconds window = k_listen_window);
boost::asio::awaitable<chan::ChanResult<void>> bulk_connect_task(Token token, std::int64_t device_id, std::uint16_t port,
                                                                 std::shared_ptr<LineStop> stop = nullptr);

}  // namespace velorn::core::link::bulk
