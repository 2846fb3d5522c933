#pragma once
// The stream multiplexer of a tunnel channel: many byte streams over one channel, each with a
// credit window per direction so a stream whose reader stalls holds at most one window of data.
//
// Frames (channel codec 2): [u8 kind][u32 little-endian stream id][payload]
//   1 OPEN    payload: metadata (at most 1,024 bytes)
//   2 DATA    payload: bytes (at most 60,000, never more than the receiver's window)
//   3 FIN     empty: the sender's direction ended
//   4 RESET   [u8 code]: the stream ended in both directions
//   5 WINDOW  [u32 little-endian credit]: the receiver read that many bytes, or grants more room
// The dialing side (parity 1) opens odd ids from 1, the serving side (parity 0) even ids from 2.
// Every stream starts with a 262,144-byte window each way. Right after a stream's OPEN (sent or
// received) a side may grant its peer a larger window with one WINDOW of the extra room; a sender
// takes credit up to k_stream_window_max, so a peer that never grants stays at the first window and
// a peer that caps credit at the first window simply ignores the grant.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/tunnel/async_queue.hpp"

namespace velorn::core::link::tunnel {

using Bytes = std::vector<std::uint8_t>;

enum class MuxKind : std::uint8_t { Open = 1, Data = 2, Fin = 3, Reset = 4, Window = 5 };

inline constexpr std::uint32_t k_stream_window = 262'144;        // each stream's first window
inline constexpr std::uint32_t k_stream_window_max = 2'097'152;  // the largest window a side grants
// The extra room (beyond the first window) that all streams of one mux (or of the muxes sharing its
// GrantPool) hold at once at most.
inline constexpr std::uint64_t k_mux_grant_budget = 16ull * 1024 * 1024;
inline constexpr std::size_t k_max_data = 60'000;
inline constexpr std::size_t k_max_open_meta = 1'024;
inline constexpr std::size_t k_max_streams = 256;
inline constexpr std::uint8_t k_mux_codec = 2;

// Reset codes.
inline constexpr std::uint8_t k_reset_done = 0;       // the connection ended
inline constexpr std::uint8_t k_reset_connect = 1;    // the far service could not be reached
inline constexpr std::uint8_t k_reset_no_accept = 2;  // this side takes no streams
inline constexpr std::uint8_t k_reset_busy = 3;       // too many streams or connections
inline constexpr std::uint8_t k_reset_refused = 4;    // the port is not granted; channel closed
inline constexpr std::uint8_t k_reset_proto = 5;      // the peer broke the stream's rules

struct StreamEnd {};
struct StreamReset {
    std::uint8_t code = 0;
};
// Received DATA: the buffer it came in, its bytes from `at` on (a frame handed over whole keeps its head).
struct StreamData {
    Bytes buffer;
    std::size_t at = 0;
    std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(buffer).subspan(at); }
    std::size_t size() const { return buffer.size() - at; }
};
using StreamItem = std::variant<StreamData, StreamEnd, StreamReset>;

class StreamMux;

// Where a stream's received data may go at once instead of through its receive queue: the
// stream-to-socket pump's socket, written without a wait on the thread that delivers the frame.
// Takes what it can of `bytes` and answers how much (0 when the socket would wait or has failed: the
// rest queues, and the pump writes it or meets the failure itself). Called under the stream's lock.
class StreamOutlet {
  public:
    virtual ~StreamOutlet() = default;
    virtual std::size_t write_now(std::span<const std::uint8_t> bytes) = 0;
};

class MuxStream {
  public:
    MuxStream(std::uint32_t id, std::weak_ptr<StreamMux> mux) : m_id(id), m_mux(std::move(mux)) {}
    std::uint32_t id() const { return m_id; }
    std::shared_ptr<StreamMux> mux() const { return m_mux.lock(); }

    std::atomic<std::uint32_t> send_window{k_stream_window};
    std::atomic<std::uint32_t> recv_window{k_stream_window};  // what the peer may still send
    std::atomic<std::uint32_t> recv_limit{k_stream_window};   // the window granted to the peer
    std::atomic<std::uint32_t> credit_due{0};                 // bytes read and not yet returned with WINDOW
    ctx::WakeSignal window_signal;  // a WINDOW raised the send window, or the stream was reset
    std::atomic<bool> fin_sent{false};
    std::atomic<bool> fin_received{false};
    std::atomic<bool> closed{false};
    // Data, then at most one end or reset. Bounded by the receive window: the multiplexer refuses
    // DATA beyond it.
    AsyncQueue<StreamItem> recv_queue;
    ctx::AsyncMutex recv_lock;  // one reader of recv_queue at a time

    // The reader's outlet (none before its pump runs and after it ends). Received data goes straight
    // to it only while no data is queued or being written by the reader, so it never passes earlier
    // data.
    void set_outlet(std::shared_ptr<StreamOutlet> outlet);
    // The reader is done with `items` data items it took from recv_queue (written or not).
    void data_written(std::size_t items);

  private:
    friend struct MuxDelivery;
    const std::uint32_t m_id;
    const std::weak_ptr<StreamMux> m_mux;  // the mux holds its streams, never the other way round
    std::mutex m_down_mutex;                // the outlet and the count, and every data item queued
    std::shared_ptr<StreamOutlet> m_outlet;
    std::size_t m_data_pending = 0;  // data items queued or held by the reader
};

// Control frames for one stream: WINDOW credit (none when 0), FIN, RESET with its code.
struct MuxControl {
    std::uint32_t credit = 0;
    bool fin = false;
    std::optional<std::uint8_t> reset;
};

// The extra room that several multiplexers grant from together (the served channels of one device
// and port): a peer that opens more channels to one port gets no more room than one channel's budget.
struct GrantPool {
    std::mutex mutex;
    std::uint64_t left = k_mux_grant_budget;
};

// Streams a mux keeps owed control frames for at most: every stream of its table, and as many the
// peer still holds after they left it (a peer holds 256 streams at most).
inline constexpr std::size_t k_max_owed = 2 * k_max_streams;

struct MuxSender {
    std::shared_ptr<session::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::weak_ptr<session::LinkHandle> link;  // the session the channel is on, where it is known
};

class StreamMux : public std::enable_shared_from_this<StreamMux> {
  public:
    // Without a pool the mux has a budget of its own.
    explicit StreamMux(std::uint8_t parity, std::shared_ptr<GrantPool> pool = nullptr);

    std::uint8_t parity() const { return m_parity; }
    std::atomic<bool> closed{false};
    // Streams the peer opened; closed from the start on the dialing side (parity 1).
    AsyncQueue<std::shared_ptr<MuxStream>> accept_queue;
    // Fired when the multiplexer closes, for loops waiting on its accept queue.
    ctx::WakeSignal closed_signal;

    std::optional<MuxSender> sender() const;
    void set_sender(MuxSender sender);
    std::size_t stream_count() const;
    std::shared_ptr<MuxStream> find(std::uint32_t id) const;
    void remove(std::uint32_t id);

    // Sends `control` for stream `id`. What the line does not take (its queue is full) is kept, merged
    // per stream, and sent in order once the line drains, so no control frame is lost while the line
    // lives; "closed" (the mux, channel or line is gone) drops it. Past k_max_owed streams owing
    // frames (only a peer breaking the stream rules gets there) a new stream's are dropped.
    void send_control(std::uint32_t id, MuxControl control);
    // Streams with control frames still owed.
    std::size_t owed_streams() const;
    // Sends what is owed, in order, until the line refuses; then waits for the line to drain.
    void flush_owed();

  private:
    friend chan::ChanResult<std::shared_ptr<MuxStream>> stream_mux_open(StreamMux&, std::span<const std::uint8_t>);
    friend struct MuxDelivery;
    friend void stream_mux_close_all(StreamMux&, std::uint8_t);

    const std::uint8_t m_parity;
    mutable std::mutex m_mutex;
    std::optional<MuxSender> m_sender;
    std::map<std::uint32_t, std::shared_ptr<MuxStream>> m_streams;
    std::uint32_t m_next_id;
    const std::shared_ptr<GrantPool> m_pool;           // its mutex after m_mutex when both are held
    std::map<std::uint32_t, std::uint32_t> m_granted;  // extra room of each stream in the table
    void give_back_locked(std::uint32_t extra);

    mutable std::mutex m_owed_mutex;  // after m_mutex when both are held; held while owed frames go out
    std::map<std::uint32_t, MuxControl> m_owed;
    bool m_drain_armed = false;  // a wait for the line's drain will flush
    // Flushes again at the line's next drain; `drained` was taken before the send it refused.
    void arm_drain(ctx::Pending<void> drained);

    // A new stream in the table with the extra room it may grant (under m_mutex).
    std::shared_ptr<MuxStream> add_stream_locked(std::uint32_t id);
};

std::shared_ptr<StreamMux> stream_mux_new(std::uint8_t parity, std::shared_ptr<GrantPool> pool = nullptr);
bool stream_mux_has_sender(const StreamMux& mux);
void stream_mux_attach(StreamMux& mux, std::shared_ptr<session::ChannelSink> sink, std::uint8_t channel,
                       std::weak_ptr<session::LinkHandle> link = {});
// A new stream announced to the peer with OPEN: "closed" when the mux is closed, "too_many_streams"
// with 256 open, or the send's failure.
chan::ChanResult<std::shared_ptr<MuxStream>> stream_mux_open(StreamMux& mux, std::span<const std::uint8_t> metadata);
// One frame from the peer. Proto "stream_short" (truncated frame), "stream_id" (an OPEN with an id
// this side owns, or 0), "stream_dup" (an OPEN of a live id), "stream_kind" (unknown kind); the
// session closes the channel on these. A DATA frame above 60,000 bytes, above the window or after
// FIN resets its stream with code 5; frames for a stream no longer here are dropped.
chan::ChanResult<void> stream_mux_deliver(StreamMux& mux, std::span<const std::uint8_t> body);
// The same for a frame handed over in its buffer, the mux frame from `body_at` on: DATA keeps the buffer
// as it is, its payload not copied.
chan::ChanResult<void> stream_mux_deliver_frame(StreamMux& mux, Bytes framed, std::size_t body_at);
// Marks the mux closed (the first call only) and ends every stream locally with `code`; nothing is
// sent to the peer.
void stream_mux_close_all(StreamMux& mux, std::uint8_t code);
// "closed" when the mux is closed or has no sender, else the channel's send result.
chan::ChanResult<void> stream_mux_send_frame(StreamMux& mux, MuxKind kind, std::uint32_t id,
                                             std::span<const std::uint8_t> payload);
// Room a DATA frame's buffer keeps before its payload for stream_mux_send_data: the channel and codec
// of the session frame, then the mux header.
inline constexpr std::size_t k_data_head = 7;
// One DATA frame whose payload already lies in `frame` after k_data_head bytes of room; the buffer
// goes to the channel as it is, the payload not copied. With `now`, written by the caller's coroutine
// when the channel's line is idle (ChannelSink::send_framed_now); else queued for the line's writer.
// Results as stream_mux_send_frame.
boost::asio::awaitable<chan::ChanResult<void>> stream_mux_send_data(StreamMux& mux, std::uint32_t id, Bytes frame,
                                                                   bool now);
// Ends this side's direction with FIN (once); a stream ended both ways leaves its mux.
void stream_fin(MuxStream& stream);
// Ends the stream both ways with RESET `code` (once): closed, out of its mux, its reader told.
void tunnel_stream_reset(MuxStream& stream, std::uint8_t code);
// The reader took `n` bytes: the room is the peer's again. Credit goes back with WINDOW once a step
// of it is due (an eighth of the granted window, at most half the first window), not for every
// DATA frame; a sender stalled on credit always gets it, since its whole window is then due.
void stream_consumed(MuxStream& stream, std::uint32_t n);
// The credit due before a WINDOW goes out for a stream granted `limit`.
std::uint32_t stream_credit_step(std::uint32_t limit);

// The wire form of one frame.
Bytes mux_frame(MuxKind kind, std::uint32_t id, std::span<const std::uint8_t> payload);

}  // namespace velorn::core::link::tunnel
