// One "tcp" data channel carries one TCP connection to the share's target. The first message must be
// the text {"t":"open"}; binary messages after it are written to the target in order, and what the
// target sends comes back as binary messages of at most 16 KiB. An empty binary message is the
// viewer's end of stream: the target's connection is half-closed and its answer still flows back.
// The target's end of stream, a failure or the viewer's stop signal ends the connection and the
// channel.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel_pump.hpp"
#include "core/src/share/live/channel_send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace lr = link::rtc;
using asio::ip::tcp;

constexpr std::chrono::seconds k_tcp_connect_timeout{10};
constexpr std::size_t k_tcp_read_bytes = 16'384;

bool is_open_message(const lr::DataChannel::Message& message) {
    if (!message.text) return false;
    const std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
    auto parsed = parse_json_or_discarded(text);
    if (!parsed.is_object()) return false;
    auto t = parsed.find("t");
    return t != parsed.end() && t->is_string() && t->get<std::string>() == "open";
}

// Target to viewer until the target's end of stream, a failure, or a send the channel refuses.
asio::awaitable<void> target_to_viewer(std::shared_ptr<tcp::socket> socket, std::shared_ptr<lr::DataChannel> channel,
                                       std::shared_ptr<ChannelSlot> slot) {
    std::vector<std::uint8_t> buffer(k_tcp_read_bytes);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        std::span<const std::uint8_t> read(buffer.data(), n);
        auto sent = co_await p2p_channel_send_open(*channel, read);
        if (!sent) break;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    slot->release();  // before the viewer can see the close and open another
    channel->close();
}

asio::awaitable<void> tcp_channel_task(std::shared_ptr<ViewerChannels> viewer, std::shared_ptr<lr::DataChannel> channel,
                                       std::shared_ptr<ChannelPump> pump, std::shared_ptr<ChannelSlot> slot) {
    auto first = co_await pump->next(*channel);
    if (!first || !is_open_message(*first)) {
        slot->release();
        channel->close();
        co_return;
    }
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

    // The stop signal ends both directions at once.
    const StopWatch watch(viewer->stop, [weak_socket = std::weak_ptr<tcp::socket>(socket),
                               weak_channel = std::weak_ptr<lr::DataChannel>(channel)] {
        if (auto s = weak_socket.lock()) {
            asio::post(s->get_executor(), [s] {
                boost::system::error_code ignored;
                s->close(ignored);
            });
        }
        if (auto c = weak_channel.lock()) c->close();
    });

    // Both directions run on this task's strand, so the socket is never touched from two threads.
    ctx::Completer<void> read_done;
    auto reading = read_done.pending();
    auto reader = target_to_viewer(socket, channel, slot);
    asio::co_spawn(executor, std::move(reader), [done = std::move(read_done)](std::exception_ptr) mutable { done.set(); });

    // Viewer to target, in order; text messages after the first are not data.
    bool half_closed = false;
    for (;;) {
        auto message = co_await pump->next(*channel);
        if (!message) break;
        if (message->text || half_closed) continue;
        if (message->data.empty()) {
            half_closed = true;
            socket->shutdown(tcp::socket::shutdown_send, ec);
            continue;
        }
        co_await asio::async_write(*socket, asio::buffer(message->data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    // The channel is gone (or the target refused bytes): the target sees the end, then the close.
    socket->shutdown(tcp::socket::shutdown_send, ec);
    asio::post(socket->get_executor(), [socket] {
        boost::system::error_code ignored;
        socket->close(ignored);
    });
    co_await ctx::async_join(std::move(reading));
    slot->release();
    channel->close();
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
