// A udp view's loopback socket: datagrams of one local program at a time (the local peer) go to the
// sharer as binary messages of the "udp" channel, and the sharer's messages go back to that program.
// Another program takes over only after the peer has been silent 30 s; a datagram is taken only from a
// socket of this user, and the sharer's datagrams go only to one (each looked up as it comes: a port
// another user binds once this user's program let it go is never taken for it); a congested channel
// costs the datagram, never a wait. The owner lookups go through one socket the forward keeps.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/view/parts.hpp"

namespace velorn::core::share {

namespace asio = boost::asio;
namespace lr = link::rtc;
using asio::ip::udp;

struct UdpForward {
    UdpForward(udp::socket s, ctx::Completer<void> r) : released(std::move(r)), socket(std::move(s)) {}
    ctx::Completer<void> released;  // completes as the forward goes, after the socket closed
    udp::socket socket;  // its executor receives; the channel's handler sends on its descriptor
    // The check, and the socket's descriptor for the handler's sends: never used by two at once, and
    // never once the socket closed.
    std::mutex check_mutex;
    OwnUserCheck own_user;  // check_mutex
    bool closed = false;    // check_mutex
    std::mutex mutex;
    std::optional<udp::endpoint> peer;                // mutex
    std::chrono::steady_clock::time_point last_seen;  // mutex
};

namespace {

constexpr std::size_t k_view_datagram_max = 65'507;
constexpr std::chrono::seconds k_view_udp_takeover{30};

// Whether the socket at `other` (the sender of a datagram, or where one is to go) is this user's.
// Under check_mutex.
bool own_user_at(UdpForward& forward, const udp::endpoint& other) {
    if (!forward.own_user) return true;
    boost::system::error_code ec;
    const auto self = forward.socket.local_endpoint(ec);
    return !ec && forward.own_user(true, other.address().to_string(), other.port(), self.address().to_string(),
                                   self.port());
}

asio::awaitable<void> udp_pump(std::shared_ptr<UdpForward> forward, std::weak_ptr<lr::DataChannel> weak,
                               std::shared_ptr<OpenSignal> opened, std::shared_ptr<StopSignal> stop) {
    // Until the channel opens, datagrams wait in the socket's queue.
    if (!co_await p2p_wait_raised(opened, stop)) co_return;
    const StopWatch watch(stop, [forward] {
        asio::post(forward->socket.get_executor(), [forward] {
            std::lock_guard lock(forward->check_mutex);
            forward->closed = true;
            boost::system::error_code ignored;
            forward->socket.close(ignored);
        });
    });
    std::vector<std::uint8_t> buffer(65'536, 0);
    for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = co_await forward->socket.async_receive_from(
            asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
        if (stop->raised() || !forward->socket.is_open()) co_return;
        if (ec) continue;
        if (n > k_view_datagram_max) continue;
        {
            std::lock_guard lock(forward->check_mutex);
            if (!own_user_at(*forward, from)) continue;
        }
        {
            std::lock_guard lock(forward->mutex);
            const auto now = std::chrono::steady_clock::now();
            const bool takes = !forward->peer || *forward->peer == from ||
                               (now >= forward->last_seen && now - forward->last_seen >= k_view_udp_takeover);
            if (!takes) continue;
            forward->peer = from;
            forward->last_seen = now;
        }
        auto channel = weak.lock();
        if (!channel || channel->state() != lr::ChannelState::Open) co_return;
        if (channel->buffered_amount() > k_send_high_water) continue;
        (void)channel->send(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace

std::shared_ptr<UdpForward> p2p_udp_prepare(udp::socket socket, OwnUserCheck own_user,
                                            ctx::Completer<void> released) {
    // Both directions run on one strand: the socket is never used from two threads at once.
    udp::socket stranded(asio::make_strand(socket.get_executor()));
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    stranded.assign(protocol, socket.release(ec), ec);
    auto forward = std::make_shared<UdpForward>(std::move(stranded), std::move(released));
    forward->own_user = std::move(own_user);
    return forward;
}

lr::ChannelEvents p2p_udp_events(std::shared_ptr<UdpForward> forward) {
    lr::ChannelEvents events;
    events.on_text = [](std::string) {};  // not datagrams
    events.on_message = [weak = std::weak_ptr<UdpForward>(forward)](std::vector<std::uint8_t> message) {
        auto f = weak.lock();
        if (!f || message.size() > k_view_datagram_max) return;
        std::optional<udp::endpoint> to;
        {
            std::lock_guard lock(f->mutex);
            to = f->peer;
        }
        if (!to) return;  // no local program has sent anything yet
        // Sent here, without a turn of the socket's executor (which receives meanwhile): the kernel
        // takes a datagram whole or not at all, and one it has no room for is lost as on a full line.
        std::lock_guard lock(f->check_mutex);
        if (f->closed || !own_user_at(*f, *to)) return;
        (void)::sendto(f->socket.native_handle(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       to->data(), static_cast<socklen_t>(to->size()));
    };
    return events;
}

void p2p_udp_start(std::shared_ptr<P2pView> view, std::shared_ptr<lr::DataChannel> channel,
                   std::shared_ptr<UdpForward> forward, std::shared_ptr<OpenSignal> opened) {
    auto executor = forward->socket.get_executor();
    asio::co_spawn(executor, udp_pump(std::move(forward), channel, std::move(opened), view->stop),
                   asio::detached);
}

}  // namespace velorn::core::share
