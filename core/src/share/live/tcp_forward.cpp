// One "tcp" data channel carries one TCP connection to the share's target. The first message must be
// the text {"t":"open"} (answered first, when it asked for windows, tcp_bridge.hpp); then the bridge
// carries the stream both ways. The viewer's empty message half-closes the target's connection while
// its answer still flows back; the target's end of stream ends the connection and the channel, and
// anything else that ends it (the viewer's stop signal, the channel's close first) resets the target's
// connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/pump.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/tcp_bridge.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace lr = link::rtc;
using asio::ip::tcp;

constexpr std::chrono::seconds k_tcp_connect_timeout{10};

asio::awaitable<void> tcp_channel_task(std::shared_ptr<ViewerChannels> viewer, std::shared_ptr<lr::DataChannel> channel,
                                       std::shared_ptr<ChannelPump> pump, std::shared_ptr<ChannelSlot> slot) {
    auto first = co_await pump->next(*channel);
    const std::optional<int> wire = first ? p2p_tcp_open_wire(*first) : std::nullopt;
    if (!wire) {
        slot->release();
        channel->close();
        co_return;
    }
    // Answered before the target is reached: the viewer learns the form at once, and a connect that
    // fails shows there as the reset it is.
    const bool windowed = *wire >= k_tcp_windowed_wire;
    if (windowed) (void)p2p_channel_send_json(*channel, p2p_tcp_open_message());
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(viewer->target.address, ec);
    if (ec) {
        slot->release();
        channel->close();
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    const tcp::endpoint endpoint(address, viewer->target.port);
    asio::steady_timer deadline(executor, k_tcp_connect_timeout);
    deadline.async_wait([socket](boost::system::error_code e) {
        boost::system::error_code ignored;
        if (!e) socket->close(ignored);
    });
    co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec || !socket->is_open()) {
        slot->release();
        channel->close();
        co_return;
    }
    socket->set_option(tcp::no_delay(true), ec);  // a failure only costs latency

    TcpBridgeSetup setup;
    setup.end = TcpEnd::Sharer;
    setup.windowed = windowed;
    setup.on_end = [slot] { slot->release(); };  // before the viewer can see the close and open another
    co_await p2p_tcp_bridge(socket, channel, pump, viewer->stop, std::move(setup));
}

}  // namespace

lr::ChannelEvents p2p_host_tcp_setup(std::shared_ptr<ViewerChannels> viewer, std::shared_ptr<lr::DataChannel> channel) {
    auto slot = ChannelSlot::take(viewer, &ViewerChannels::tcp_channels, k_tcp_channels_max);
    if (!slot) {
        channel->close();
        return {};
    }
    auto pump = std::make_shared<ChannelPump>();
    lr::ChannelEvents events = pump->events();
    events.on_close = [pump_close = std::move(events.on_close), slot](std::optional<Error> error) {
        slot->release();
        pump_close(std::move(error));
    };
    auto task = tcp_channel_task(std::move(viewer), std::move(channel), pump, slot);
    asio::co_spawn(asio::make_strand(ctx::spawn_runtime().io()), std::move(task), asio::detached);
    return events;
}

}  // namespace velorn::core::share
