// The byte pump of a "tcp" channel (tcp_bridge.hpp): three activities on the socket's strand that
// share one record: the channel's reader (grants, the peer's end, data queued for the socket, never
// held up by the socket), the socket's writer, and the socket's reader (sending while the window has
// room). Whichever decides the end first closes both the socket and the channel.

#include "core/src/share/live/tcp_bridge.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/base/json_strict.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace lr = link::rtc;
using asio::ip::tcp;

constexpr std::string_view k_open_windowed = R"({"t":"open","v":2})";
// A grant larger than any window is taken as this much: the peer's own memory is what it risks.
constexpr std::uint64_t k_grant_max = 1ull << 32;

enum class Ending { Clean, Reset };

struct BridgeState {
    std::shared_ptr<tcp::socket> socket;
    std::shared_ptr<lr::DataChannel> channel;
    std::shared_ptr<ChannelPump> pump;
    TcpEnd end = TcpEnd::Viewer;
    std::function<void()> on_end;

    // The rest only on the socket's strand.
    bool peer_known = false;  // the viewing side: the sharer's first message came
    bool windowed = false;
    std::uint64_t sent = 0;     // data bytes sent
    std::uint64_t granted = 0;  // grants the peer sent, in all
    std::deque<std::vector<std::uint8_t>> inbound;  // the peer's data, not written yet
    std::uint64_t unwritten = 0;
    std::uint64_t ungranted = 0;  // written since the last grant
    bool inbound_ended = false;  // the peer's end came (or a sharer of the first form closed)
    bool writing = false;        // the writer has bytes on their way to the socket
    bool finished = false;
    ctx::WakeSignal room;      // a grant, or the end
    ctx::WakeSignal arrived;   // inbound data, its end, or the bridge's end
    ctx::Completer<void> done;

    BridgeState() = default;
    BridgeState(const BridgeState&) = delete;
    BridgeState& operator=(const BridgeState&) = delete;
    // Every activity ended without deciding: nothing of the stream can be vouched for.
    ~BridgeState() {
        if (socket) finish(Ending::Reset);
    }

    // `n` more of the peer's bytes reached the socket: granted back in steps.
    void wrote(std::size_t n) {
        unwritten -= n;
        ungranted += n;
        if (!windowed || ungranted < k_tcp_window_step) return;
        const std::string grant = fmt::format(R"({{"t":"window","n":{}}})", ungranted);
        ungranted = 0;
        (void)p2p_channel_send_json(*channel, grant);  // a failure shows as the channel's close
    }

    // How much may be sent now; no bound for a peer that keeps to no window.
    std::int64_t allowance() const {
        if (!windowed) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(k_tcp_window + granted) - static_cast<std::int64_t>(sent);
    }

    void finish(Ending how) {
        if (finished) return;
        finished = true;
        boost::system::error_code ignored;
        if (how == Ending::Reset) {
            p2p_reset_socket(*socket);
        } else {
            socket->shutdown(tcp::socket::shutdown_send, ignored);
            socket->close(ignored);
        }
        if (on_end) on_end();
        channel->close();
        room.wake_all();
        arrived.wake_all();
        done.set();
    }
};

std::optional<std::uint64_t> grant_of(const nlohmann::json& message) {
    auto n = message.find("n");
    if (n == message.end() || !n->is_number_unsigned()) return std::nullopt;
    const auto value = n->get<std::uint64_t>();
    if (value == 0) return std::nullopt;
    return std::min(value, k_grant_max);
}

void on_control_text(BridgeState& b, const lr::DataChannel::Message& message) {
    const std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
    const auto parsed = parse_json_or_discarded(text);
    if (!parsed.is_object()) return;
    auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string()) return;
    if (b.end == TcpEnd::Viewer && !b.peer_known) {
        b.peer_known = true;
        b.windowed = p2p_tcp_open_wire(message).value_or(1) >= k_tcp_windowed_wire;
        b.room.wake_all();
        return;
    }
    if (!b.windowed || *t != "window") return;  // other texts are not data
    if (auto grant = grant_of(parsed)) {
        b.granted = std::min(b.granted + *grant, b.sent + k_grant_max);
        b.room.wake_all();
    }
}

// The channel closed: whether what came before it was the whole stream.
void on_channel_closed(BridgeState& b) {
    if (b.finished) return;
    // After the sharer's end nothing more was to come: the writer ends the connection once the
    // client has it all, however the close itself went.
    if (b.end == TcpEnd::Viewer && b.inbound_ended) return;
    const bool cut = b.end == TcpEnd::Sharer || b.pump->failed() || b.windowed;
    if (cut) return b.finish(Ending::Reset);
    // A sharer of the first form ends its stream only by closing (not the stack, for a failure):
    // what came is written first.
    b.inbound_ended = true;
    b.arrived.wake_all();
}

asio::awaitable<void> channel_reader(std::shared_ptr<BridgeState> b) {
    for (;;) {
        auto message = co_await b->pump->next(*b->channel);
        if (b->finished) co_return;
        if (!message) co_return on_channel_closed(*b);
        if (message->text) {
            on_control_text(*b, *message);
            continue;
        }
        if (b->end == TcpEnd::Viewer && !b->peer_known) {
            b->peer_known = true;  // data before any answer: a sharer of the first form
            b->room.wake_all();
        }
        if (b->inbound_ended) continue;  // nothing counts after the end
        if (message->data.empty()) {
            b->inbound_ended = true;
            b->arrived.wake_all();
            continue;
        }
        b->unwritten += message->data.size();
        if (b->unwritten > k_tcp_unwritten_max) co_return b->finish(Ending::Reset);
        std::vector<std::uint8_t> data = std::move(message->data);
        if (!b->writing && b->inbound.empty()) {
            // Nothing waits before it: what the socket takes at once goes without the writer's turn
            // (an interactive stream's every message). The rest waits for the writer.
            boost::system::error_code ec;
            const std::size_t n = b->socket->write_some(asio::buffer(data), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
                co_return b->finish(Ending::Reset);
            b->wrote(n);
            if (n == data.size()) continue;
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        }
        b->inbound.push_back(std::move(data));
        b->arrived.wake_all();
    }
}

// Every wake of the record comes from its strand: what is looked at before a wait cannot change
// before the wait begins.
asio::awaitable<void> socket_writer(std::shared_ptr<BridgeState> b) {
    for (;;) {
        if (b->finished) co_return;
        if (!b->inbound.empty()) {
            std::vector<std::uint8_t> data = std::move(b->inbound.front());
            b->inbound.pop_front();
            boost::system::error_code ec;
            b->writing = true;
            co_await asio::async_write(*b->socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
            b->writing = false;
            if (b->finished) co_return;
            if (ec) co_return b->finish(Ending::Reset);
            b->wrote(data.size());
            continue;
        }
        if (b->inbound_ended) {
            // The peer's end: the target sees the viewer's half-close while its answer still flows;
            // the viewer's client gets the whole answer, then the connection ends.
            if (b->end == TcpEnd::Viewer) co_return b->finish(Ending::Clean);
            boost::system::error_code ignored;
            b->socket->shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        co_await ctx::async_join(b->arrived.wait());
    }
}

asio::awaitable<void> socket_reader(std::shared_ptr<BridgeState> b) {
    std::vector<std::uint8_t> buffer(k_tcp_message_bytes);
    for (;;) {
        while (!b->finished && b->allowance() <= 0) co_await ctx::async_join(b->room.wait());
        if (b->finished) co_return;
        const auto room = std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(b->allowance()));
        boost::system::error_code ec;
        const std::size_t n = co_await b->socket->async_read_some(asio::buffer(buffer.data(), room),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (b->finished) co_return;
        if (ec == asio::error::eof) {
            // This side's end of stream goes on as an empty message. The target's ends the connection
            // (nothing more of it reaches the viewer); the client's keeps it for the rest of the answer.
            (void)co_await p2p_channel_send_open(*b->channel, {});
            if (b->end == TcpEnd::Sharer) b->finish(Ending::Clean);
            co_return;
        }
        if (ec) co_return b->finish(Ending::Reset);
        b->sent += n;
        // A refused send means the channel is going: its reader decides how the stream ended.
        if (!co_await p2p_channel_send_open(*b->channel, std::span<const std::uint8_t>(buffer.data(), n))) co_return;
    }
}

}  // namespace

std::string_view p2p_tcp_open_message() { return k_open_windowed; }

std::optional<int> p2p_tcp_open_wire(const lr::DataChannel::Message& message) {
    if (!message.text) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
    const auto parsed = parse_json_or_discarded(text);
    if (!parsed.is_object()) return std::nullopt;
    auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string() || t->get_ref<const std::string&>() != "open") return std::nullopt;
    auto v = parsed.find("v");
    if (v != parsed.end() && v->is_number_unsigned() && v->get<std::uint64_t>() >= k_tcp_windowed_wire)
        return k_tcp_windowed_wire;
    return 1;
}

void p2p_reset_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    if (!socket.is_open()) return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> p2p_tcp_bridge(std::shared_ptr<tcp::socket> socket, std::shared_ptr<lr::DataChannel> channel,
                                     std::shared_ptr<ChannelPump> pump, std::shared_ptr<StopSignal> stop,
                                     TcpBridgeSetup setup) {
    auto b = std::make_shared<BridgeState>();
    b->socket = std::move(socket);
    b->channel = std::move(channel);
    b->pump = std::move(pump);
    b->end = setup.end;
    b->windowed = setup.windowed;
    b->peer_known = setup.end == TcpEnd::Sharer;
    b->on_end = std::move(setup.on_end);
    auto ended = b->done.pending();
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ignored;
    b->socket->non_blocking(true, ignored);  // for the reader's writes without a wait

    // The stop ends everything at once, on the strand the record lives on.
    const StopWatch watch(stop, [executor, weak = std::weak_ptr<BridgeState>(b)] {
        asio::post(executor, [weak] {
            if (auto bridge = weak.lock()) bridge->finish(Ending::Reset);
        });
    });
    asio::co_spawn(executor, channel_reader(b), asio::detached);
    asio::co_spawn(executor, socket_writer(b), asio::detached);
    asio::co_spawn(executor, socket_reader(b), asio::detached);
    b.reset();  // the activities hold it: once they all ended, so did the bridge
    co_await ctx::async_join(std::move(ended));
}

}  // namespace velorn::core::share
