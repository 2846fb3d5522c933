#include "core/src/link/tunnel/pumps.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise_tcp/message_buffers.hpp"
#include "core/src/link/noise_tcp/socket_io.hpp"

namespace velorn::core::link::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k_window_recheck = 200ms;
constexpr auto k_pressure_poll = 5ms;
constexpr auto k_pressure_limit = 60s;
constexpr std::size_t k_copy_below = 16 * 1024;  // a read shorter than this goes on in a copy

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool stopped(const PumpSocket& socket, const MuxStream& stream) {
    return socket.aborted.load() || stream.closed.load();
}

// Waits until the tunnel channel holds no more than the limit; false when the pump must end.
asio::awaitable<bool> wait_channel_room(const PumpSocket& socket, const MuxStream& stream, StreamMux& mux) {
    const auto began = Clock::now();
    for (;;) {
        auto sender = mux.sender();
        if (!sender || !sender->sink) co_return false;
        if (sender->sink->buffered(sender->channel) <= k_channel_queue_limit) co_return true;
        // Taken before the check again: a drain in between is not missed.
        auto drained = sender->sink->drained(sender->channel);
        if (sender->sink->buffered(sender->channel) <= k_channel_queue_limit) co_return true;
        if (mux.closed.load() || stopped(socket, stream)) co_return false;
        if (Clock::now() - began > k_pressure_limit) co_return false;
        if (drained)
            (void)co_await ctx::wait_until(std::move(*drained), Clock::now() + k_pressure_poll);
        else
            co_await sleep_for(k_pressure_poll);
    }
}

// Waits for send credit: the window, above 0, or 0 when the pump must end.
asio::awaitable<std::uint32_t> wait_window(const PumpSocket& socket, MuxStream& stream) {
    for (;;) {
        if (stopped(socket, stream)) co_return 0;
        if (const std::uint32_t window = stream.send_window.load(); window > 0) co_return window;
        // The wait is taken before the window is read again: credit arriving in between is never missed.
        auto woken = stream.window_signal.wait();
        if (const std::uint32_t window = stream.send_window.load(); window > 0) co_return window;
        (void)co_await ctx::wait_until(std::move(woken), Clock::now() + k_window_recheck);
    }
}

// Sends `data` as DATA chunks; false when the pump must end.
asio::awaitable<bool> send_chunks(const PumpSocket& socket, MuxStream& stream, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::uint32_t window = co_await wait_window(socket, stream);
        if (window == 0) co_return false;
        const std::size_t chunk = std::min({data.size(), std::size_t(window), k_max_data});
        auto mux = stream.mux();
        if (!mux) co_return false;
        if (!co_await wait_channel_room(socket, stream, *mux)) co_return false;
        if (!stream_mux_send_frame(*mux, MuxKind::Data, stream.id(), data.first(chunk))) co_return false;
        stream.send_window.fetch_sub(static_cast<std::uint32_t>(chunk));
        data = data.subspan(chunk);
    }
    co_return true;
}

// Sends the payload of `frame` (after k_data_head bytes of room) as one DATA frame, the buffer handed
// on as it is, when the window holds it whole; else in chunks copied out of it. With `now` the pump
// writes it itself when the line is idle. False when the pump must end.
asio::awaitable<bool> send_frame_buffer(const PumpSocket& socket, MuxStream& stream, Bytes& frame, bool now) {
    const std::size_t n = frame.size() - k_data_head;
    const std::uint32_t window = co_await wait_window(socket, stream);
    if (window == 0) co_return false;
    if (window < n) co_return co_await send_chunks(socket, stream, std::span(frame).subspan(k_data_head));
    auto mux = stream.mux();
    if (!mux) co_return false;
    if (!co_await wait_channel_room(socket, stream, *mux)) co_return false;
    // Only this pump takes from the window: it has not shrunk while waiting for room. Taken before the
    // send, which may wait for the write: credit the peer returns meanwhile is never capped away.
    stream.send_window.fetch_sub(static_cast<std::uint32_t>(n));
    auto sending = stream_mux_send_data(*mux, stream.id(), std::move(frame), now);
    const auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

// The stream-to-socket pump's socket as its stream's outlet: received data written on the delivering
// thread, only what the socket takes at once (a plain non-blocking send on the descriptor, which
// leaves the socket object to the connection's strand).
class SocketOutlet final : public StreamOutlet {
  public:
    SocketOutlet(std::shared_ptr<PumpSocket> socket, std::shared_ptr<TunnelCounters> counters)
        : m_socket(std::move(socket)), m_counters(std::move(counters)) {}
    std::size_t write_now(std::span<const std::uint8_t> bytes) override {
        if (m_socket->aborted.load()) return 0;
        const auto n = ::send(m_socket->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return 0;
        m_counters->bytes_down.fetch_add(static_cast<std::uint64_t>(n));
        return static_cast<std::size_t>(n);
    }

  private:
    std::shared_ptr<PumpSocket> m_socket;
    std::shared_ptr<TunnelCounters> m_counters;
};

// The stream's outlet while it is held: gone however the pump ends.
class OutletHeld {
  public:
    OutletHeld(MuxStream& stream, std::shared_ptr<StreamOutlet> outlet) : m_stream(stream) {
        m_stream.set_outlet(std::move(outlet));
    }
    OutletHeld(const OutletHeld&) = delete;
    OutletHeld& operator=(const OutletHeld&) = delete;
    ~OutletHeld() { m_stream.set_outlet(nullptr); }

  private:
    MuxStream& m_stream;
};

}  // namespace

namespace {

// Built outside any coroutine: g++ 12 miscompiles moved init-captures made inside one.
std::pair<ctx::Pending<void>, ctx::Pending<DownEnd>> spawn_pumps(const asio::any_io_executor& ex,
                                                               std::shared_ptr<PumpSocket> socket,
                                                               std::shared_ptr<MuxStream> stream,
                                                               std::shared_ptr<TunnelCounters> counters,
                                                               std::uint32_t limit_kbps) {
    ctx::Completer<void> up_done;
    ctx::Completer<DownEnd> down_done;
    auto up = up_done.pending();
    auto down = down_done.pending();
    asio::co_spawn(ex, tunnel_pump_up(socket, stream, counters, limit_kbps),
                   [d = std::move(up_done)](std::exception_ptr) mutable { d.set(); });
    asio::co_spawn(ex, tunnel_pump_down(socket, stream, counters),
                   [d = std::move(down_done)](std::exception_ptr e, DownEnd end) mutable {
                       d.set(e ? DownEnd::Dropped : end);
                   });
    return {std::move(up), std::move(down)};
}

}  // namespace

asio::awaitable<void> tunnel_pump_up(std::shared_ptr<PumpSocket> socket, std::shared_ptr<MuxStream> stream,
                                     std::shared_ptr<TunnelCounters> counters, std::uint32_t limit_kbps) {
    // The socket is read straight into the buffers of the DATA frames, which go to the channel whole;
    // a buffer handed on is replaced from the buffer pool before the next read (a full frame's buffer
    // comes back from the link's writer at its full size, so sizing it again writes nothing).
    std::array<Bytes, k_pump_frames> frames;
    std::array<asio::mutable_buffer, k_pump_frames> room;
    auto window_start = Clock::now();
    std::uint64_t in_window = 0;
    bool drained = false;
    for (;;) {
        for (std::size_t i = 0; i < k_pump_frames; ++i) {
            if (frames[i].capacity() < k_data_head + k_max_data)
                frames[i] = noise_tcp::message_buffer_take(k_data_head + k_max_data);
            frames[i].resize(k_data_head + k_max_data);
            room[i] = asio::buffer(frames[i].data() + k_data_head, k_max_data);
        }
        boost::system::error_code ec;
        bool waited = false;
        auto reading = noise_tcp::socket_read_some(socket->socket, room, ec, waited, drained);
        const std::size_t n = co_await std::move(reading);
        if (ec || n == 0) break;
        // A read that left room took all the socket held: the pump waits for more anyway, so it writes
        // the data itself (no hand-over to the line's writer), and its next read waits at once. After
        // a full read more is likely there: the line's writer seals and writes while the pump reads on.
        drained = n < k_pump_frames * k_max_data;
        bool sent = true;
        for (std::size_t i = 0, left = n; sent && left > 0; ++i) {
            const std::size_t part = std::min(left, k_max_data);
            // A short read is copied out and its buffer kept at full size: handing it on would leave the
            // next read a buffer to grow again, which zero-fills the whole frame.
            Bytes copied;
            if (part < k_copy_below) {
                copied = noise_tcp::message_buffer_take(k_data_head + part);
                copied.assign(frames[i].begin(), frames[i].begin() + static_cast<std::ptrdiff_t>(k_data_head + part));
            } else {
                frames[i].resize(k_data_head + part);
            }
            auto sending = send_frame_buffer(*socket, *stream, part < k_copy_below ? copied : frames[i], drained);
            sent = co_await std::move(sending);
            left -= part;
        }
        if (!sent) break;
        counters->bytes_up.fetch_add(n);
        if (limit_kbps != 0) {
            if (Clock::now() - window_start >= 1s) {
                window_start = Clock::now();
                in_window = 0;
            }
            in_window += n;
            if (in_window > std::uint64_t(limit_kbps) * 1024) {
                const auto rest = 1s - (Clock::now() - window_start);
                if (rest > Clock::duration::zero()) co_await sleep_for(rest);
                window_start = Clock::now();
                in_window = 0;
            }
        }
        if (socket->aborted.load()) break;
        // A read that did not wait never left this coroutine: what it handed on (and the other pump on
        // this strand) runs now.
        if (!waited) {
            auto yielding = asio::defer(asio::use_awaitable);
            co_await std::move(yielding);
        }
    }
    if (!socket->aborted.load()) stream_fin(*stream);
}

asio::awaitable<DownEnd> tunnel_pump_down(std::shared_ptr<PumpSocket> socket, std::shared_ptr<MuxStream> stream,
                                          std::shared_ptr<TunnelCounters> counters) {
    DownEnd end = DownEnd::Dropped;
    std::optional<OutletHeld> outlet;
    outlet.emplace(*stream, std::make_shared<SocketOutlet>(socket, counters));
    std::vector<StreamData> batch;
    std::vector<asio::const_buffer> buffers;
    auto is_data = [](const StreamItem& i) { return std::holds_alternative<StreamData>(i); };
    for (;;) {
        std::optional<StreamItem> item;
        for (auto& b : batch) noise_tcp::message_buffer_give(std::move(b.buffer));  // written: for reuse
        batch.clear();
        {
            co_await ctx::async_lock(stream->recv_lock);
            ctx::AsyncMutexGuard held(stream->recv_lock);
            item = co_await stream->recv_queue.pop();
            // Data already queued behind it goes out in the same write; an end stays for the next turn.
            std::size_t size = item && is_data(*item) ? std::get<StreamData>(*item).size() : 0;
            while (size > 0 && size < k_write_batch && batch.size() + 1 < noise_tcp::k_socket_io_buffers) {
                auto more = stream->recv_queue.try_pop_if(is_data);
                if (!more) break;
                size += std::get<StreamData>(*more).size();
                batch.push_back(std::move(std::get<StreamData>(*more)));
            }
        }
        if (!item) {
            stream->fin_received.store(true);
            stream->closed.store(true);
            end = DownEnd::Dropped;
            break;
        }
        if (std::holds_alternative<StreamEnd>(*item)) {
            end = DownEnd::Fin;
            break;
        }
        if (std::holds_alternative<StreamReset>(*item)) {
            end = DownEnd::Reset;
            break;
        }
        batch.insert(batch.begin(), std::move(std::get<StreamData>(*item)));
        std::size_t n = 0;
        buffers.clear();
        for (const auto& b : batch) {
            n += b.size();
            buffers.push_back(asio::buffer(b.bytes().data(), b.size()));
        }
        stream_consumed(*stream, static_cast<std::uint32_t>(n));
        auto writing = noise_tcp::socket_write_all(socket->socket, buffers);
        const auto failed = co_await std::move(writing);
        if (failed) outlet.reset();  // nothing more goes past the failed write
        stream->data_written(batch.size());
        if (failed) {
            end = DownEnd::WriteFailed;
            break;
        }
        counters->bytes_down.fetch_add(n);
    }
    outlet.reset();
    boost::system::error_code ignored;
    socket->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return end;
}

asio::awaitable<void> tunnel_pump_connection(std::shared_ptr<PumpSocket> socket, std::shared_ptr<MuxStream> stream,
                                             std::shared_ptr<TunnelCounters> counters, std::uint32_t limit_kbps) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code no_delay;
    socket->socket.set_option(asio::ip::tcp::no_delay(true), no_delay);  // a failure only costs latency
    auto pumps = spawn_pumps(ex, socket, stream, counters, limit_kbps);
    auto up = pumps.first;
    auto down = pumps.second;

    auto joined = co_await ctx::async_join(down);
    const DownEnd end = joined ? *joined : DownEnd::Dropped;
    if (end != DownEnd::Fin) {
        socket->aborted.store(true);
        boost::system::error_code ignored;
        socket->socket.cancel(ignored);
    }
    // After a clean FIN the outbound direction runs on until it ends by itself, unless the stream
    // is reset or dropped meanwhile.
    while (!up.is_ready()) {
        auto woken = stream->window_signal.wait();
        if (stream->closed.load() && !stream->fin_sent.load()) {
            socket->aborted.store(true);
            boost::system::error_code ignored;
            socket->socket.cancel(ignored);
        }
        (void)co_await ctx::wait_until(std::move(woken), Clock::now() + k_window_recheck);
    }
    co_await ctx::async_join(up);
    tunnel_stream_reset(*stream, k_reset_done);
}

}  // namespace velorn::core::link::tunnel
