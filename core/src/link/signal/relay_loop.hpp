#pragma once
// The task that owns a relay WebSocket once it is open (internal to the signalling module; Beast-heavy,
// included only by the relay's own units). Everything runs on one strand: a reader coroutine
// (relay_read.cpp), the writer (relay_write.cpp), and the operations of the handle (relay_loop.cpp),
// which run on the strand at once when it is free on the caller's worker (a read, the consumer it
// wakes and the consumer's next write then stay on one thread) and answer through Pending values.
// Both queues are bounded: a full outgoing queue parks the sender, a full incoming queue stops the
// reads (TCP back-pressure to the relay and the peer). Each Beast operation is compiled in one unit
// only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <mutex>

#include "core/src/ctx/pending.hpp"
#include "core/src/link/signal/sig.hpp"
#include "core/src/link/signal/ws_relay.hpp"

namespace velorn::core::link::signal {

class RelayCore {
public:
    virtual ~RelayCore() = default;
    virtual ctx::Pending<chan::ChanResult<void>> send(noise_tcp::Bytes message) = 0;
    virtual ctx::Pending<chan::ChanResult<noise_tcp::Bytes>> recv() = 0;
    virtual ctx::Pending<chan::ChanResult<void>> wait_peer(std::chrono::milliseconds timeout) = 0;
    // Ends the loop without a close message.
    virtual void abort() = 0;
    // Ends it after a close message without a code, written behind what is queued.
    virtual ctx::Pending<void> close_politely() = 0;
    virtual std::optional<std::string> end_reason() const = 0;
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = asio::strand<asio::io_context::executor_type>;
// TLS straight on the socket: the connect steps keep their own deadline, so Beast's timed stream is
// not needed under it.
using RelayTls = asio::ssl::stream<asio::ip::tcp::socket>;
using RelayWs = websocket::stream<RelayTls>;

// What a text message of the relay asks for.
enum class RelayNotice { None, Peer, End };
RelayNotice relay_notice(const std::string& text);

class RelayLoop final : public RelayCore, public std::enable_shared_from_this<RelayLoop> {
public:
    using Bytes = noise_tcp::Bytes;
    template <class T>
    using Done = ctx::Completer<chan::ChanResult<T>>;

    // `keep` holds what the stream depends on (the TLS context) for the loop's life.
    RelayLoop(Strand strand, RelayWs ws, RelayOptions options, std::shared_ptr<void> keep);
    ~RelayLoop() override;

    void start();
    ctx::Pending<chan::ChanResult<void>> send(Bytes message) override;
    ctx::Pending<chan::ChanResult<Bytes>> recv() override;
    ctx::Pending<chan::ChanResult<void>> wait_peer(std::chrono::milliseconds timeout) override;
    void abort() override;
    ctx::Pending<void> close_politely() override;
    std::optional<std::string> end_reason() const override;

private:
    // Everything below runs on the strand.

    bool out_full() const { return m_out.size() >= m_options.queue_messages || m_out_bytes >= m_options.queue_bytes; }
    bool in_full() const { return m_in.size() >= m_options.queue_messages || m_in_bytes >= m_options.queue_bytes; }

    void on_send(Bytes message, Done<void> done);
    void on_recv(Done<Bytes> done);
    void on_wait_peer(std::chrono::milliseconds timeout, Done<void> done);
    void deliver(Bytes message);
    void on_peer();
    void finish(std::optional<std::string> close_reason);
    // kvm_frames: queues the reader's note about the end.
    void deliver_note(bool closed, std::optional<std::string> reason, const std::string& msg);
    void admit_parked();

    static asio::awaitable<void> reader(std::shared_ptr<RelayLoop> self);
    // The writer: starts the next write (a queued message, the polite close, or a ping when due) unless
    // one is under way, else waits for the ping time. Called when a message is queued and when a write
    // ends, so a message goes out from the sender's handler, with no wait to wake.
    void kick_writer();
    void written(beast::error_code ec);
    // A write begins: a relay that does not take it within write_stall ends the loop.
    void watch_write();

    Strand m_strand;
    RelayWs m_ws;
    const RelayOptions m_options;
    const std::shared_ptr<void> m_keep;
    asio::steady_timer m_wake;       // the writer waits on it for the next ping
    asio::steady_timer m_read_gate;  // the reader waits on it while the incoming queue is full
    asio::steady_timer m_peer_timer;
    asio::steady_timer m_stall_timer;  // runs while a write is under way: its end ends the loop
    std::uint64_t m_write_seq = 0;     // which write the stall timer watches

    bool m_ended = false;
    bool m_peer = false;
    std::deque<Bytes> m_out;
    Bytes m_written;  // the message under way; Beast holds a view of it until the write ends
    std::size_t m_out_bytes = 0;
    std::deque<std::pair<Bytes, Done<void>>> m_parked;  // senders waiting for room
    std::deque<Bytes> m_in;
    std::size_t m_in_bytes = 0;
    std::deque<Done<Bytes>> m_recv_waiters;
    std::optional<Done<void>> m_peer_waiter;
    std::vector<ctx::Completer<void>> m_close_waiters;  // close_politely() callers
    bool m_close_asked = false;
    bool m_writing = false;      // a write, ping or close is under way
    bool m_ping_armed = false;   // m_wake waits for m_next_ping
    std::chrono::steady_clock::time_point m_next_ping;

    mutable std::mutex m_reason_mutex;  // end_reason() is read from any thread
    std::optional<std::string> m_end_reason;
};

}  // namespace detail
}  // namespace velorn::core::link::signal
