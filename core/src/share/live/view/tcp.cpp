// A tcp view's loopback listener: once the view's "ctl" channel opened, each local connection of
// this user gets a "tcp" channel of its own (at most 16 at a time), announced with the opening
// message, and the bridge carries its bytes (tcp_bridge.hpp). The client's end of stream goes to the
// sharer as an empty message (its half-close) while the rest of the reply still comes back; a stream
// the sharer did not end whole reaches the client as a reset.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/counted_slot.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/tcp_bridge.hpp"
#include "core/src/share/live/view/parts.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace lr = link::rtc;
using asio::ip::tcp;

constexpr unsigned k_view_tcp_max = 16;
constexpr std::chrono::seconds k_view_tcp_open_wait{20};

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> tcp_connection(tcp::socket socket, std::shared_ptr<P2pView> view) {
    auto slot = CountedSlot<P2pView>::take(view, &P2pView::tcp_active, k_view_tcp_max);
    if (!slot) co_return close_socket(socket);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);

    auto pump = std::make_shared<ChannelPump>();
    auto opened = std::make_shared<StopSignal>();
    lr::ChannelEvents events = pump->events();
    events.on_open = [opened] { opened->raise(); };
    lr::ChannelOptions options;
    options.label = "tcp";
    options.announced = true;
    auto made = co_await view->peer->open_channel(std::move(options), std::move(events));
    // A connection that never reached the sharer is refused as such.
    if (!made) co_return p2p_reset_socket(socket);
    auto channel = *made;
    auto stop = view->stop;

    const bool is_open = co_await p2p_wait_raised(opened, stop, k_view_tcp_open_wait);
    if (!is_open || !p2p_channel_send_json(*channel, p2p_tcp_open_message())) {
        p2p_reset_socket(socket);
        channel->close();
        co_return;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    TcpBridgeSetup setup;
    setup.end = TcpEnd::Viewer;
    co_await p2p_tcp_bridge(std::move(shared), std::move(channel), std::move(pump), std::move(stop),
                            std::move(setup));
}

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                      std::shared_ptr<OpenSignal> opened, std::shared_ptr<StopSignal> stop,
                                      std::weak_ptr<P2pView> weak, OwnUserCheck own_user) {
    // Until the control channel opens, connections wait in the backlog.
    if (!co_await p2p_wait_raised(opened, stop)) co_return;
    const StopWatch watch(
        stop, [listener] { asio::post(listener->get_executor(), [listener] { listener->close(); }); });
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(asio::make_strand(listener->get_executor()));
        co_await listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (stop->raised() || !listener->is_open()) co_return;
        if (ec) continue;
        // Only this user's programs reach the share; another user's connection is closed at once.
        if (own_user) {
            auto peer = socket.remote_endpoint(ec);
            auto self = socket.local_endpoint(ec);
            if (ec || !own_user(false, peer.address().to_string(), peer.port(), self.address().to_string(),
                                self.port())) {
                close_socket(socket);
                continue;
            }
        }
        auto view = weak.lock();
        if (!view) co_return;
        auto strand = socket.get_executor();
        asio::co_spawn(strand, tcp_connection(std::move(socket), std::move(view)), asio::detached);
    }
}

}  // namespace

void p2p_tcp_accept_start(std::weak_ptr<P2pView> weak, std::shared_ptr<tcp::acceptor> listener,
                          std::shared_ptr<OpenSignal> opened, OwnUserCheck own_user) {
    auto view = weak.lock();
    if (!view) return;
    auto stop = view->stop;
    view.reset();
    auto executor = listener->get_executor();
    asio::co_spawn(executor,
                   tcp_accept_loop(std::move(listener), std::move(opened), std::move(stop), std::move(weak),
                                   std::move(own_user)),
                   asio::detached);
}

}  // namespace velorn::core::share
