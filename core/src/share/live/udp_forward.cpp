// The "udp" data channel of a viewer: every binary message becomes one datagram to the share's target
// through a socket connected to it, every datagram from the target one binary message. Datagrams that
// cannot be carried (too large, the channel congested, sent before the socket is ready) are dropped.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/pump.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace lr = link::rtc;
using asio::ip::udp;

constexpr std::size_t k_datagram_max = 65'507;
constexpr std::size_t k_receive_buffer = 65'536;

// Target to viewer until the socket is closed (the stop signal or the channel's end).
asio::awaitable<void> datagrams_to_viewer(std::shared_ptr<udp::socket> socket, std::weak_ptr<lr::DataChannel> weak) {
    std::vector<std::uint8_t> buffer(k_receive_buffer);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket->async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (!socket->is_open()) break;
        if (ec || n > k_datagram_max) continue;  // an ICMP report does not end the flow
        auto channel = weak.lock();
        if (!channel || channel->state() != lr::ChannelState::Open) break;
        if (channel->buffered_amount() > k_send_high_water) continue;  // congested: dropped, not queued
        (void)channel->send(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

asio::awaitable<void> udp_channel_task(std::shared_ptr<ViewerChannels> viewer, std::shared_ptr<lr::DataChannel> channel,
                                       std::shared_ptr<ChannelPump> pump) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(viewer->target.address, ec);
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<udp::socket>(executor);
    if (!ec) {
        const udp::endpoint local(address.is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0));
        socket->open(local.protocol(), ec);
        if (!ec) socket->bind(local, ec);
        if (!ec) socket->connect(udp::endpoint(address, viewer->target.port), ec);
        if (!ec) socket->non_blocking(true, ec);
    }
    if (ec) {
        channel->close();
        co_return;
    }
    auto close_socket = [socket] {
        asio::post(socket->get_executor(), [socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    };
    const StopWatch watch(viewer->stop, [close_socket, weak = std::weak_ptr<lr::DataChannel>(channel)] {
        close_socket();
        if (auto c = weak.lock()) c->close();
    });

    ctx::Completer<void> receive_done;
    auto receiving = receive_done.pending();
    auto receiver = datagrams_to_viewer(socket, channel);
    asio::co_spawn(executor, std::move(receiver), [done = std::move(receive_done)](std::exception_ptr) mutable { done.set(); });

    // Viewer to target: binary messages only, each one datagram.
    for (;;) {
        auto message = co_await pump->next(*channel);
        if (!message) break;
        if (message->text || message->data.size() > k_datagram_max) continue;
        // At once and without a wait: a datagram the socket has no room for is lost as on a full line.
        (void)socket->send(asio::buffer(message->data), 0, ec);
    }
    close_socket();
    co_await ctx::async_join(std::move(receiving));
    channel->close();
}

}  // namespace

lr::ChannelEvents p2p_host_udp_setup(std::shared_ptr<ViewerChannels> viewer, std::shared_ptr<lr::DataChannel> channel) {
    auto pump = std::make_shared<ChannelPump>();
    lr::ChannelEvents events = pump->events();
    auto task = udp_channel_task(std::move(viewer), std::move(channel), pump);
    asio::co_spawn(asio::make_strand(ctx::spawn_runtime().io()), std::move(task), asio::detached);
    return events;
}

}  // namespace velorn::core::share
