#pragma once
// A frame line: one transport of a session (a WebRTC data channel, the LAN bulk line or the relay)
// with its send queue. Senders queue; the line's writer task drains the queue onto the transport
// (sealing on sealed lines) and its reader task hands received frames to the dispatcher. A sender
// that can wait may write a frame itself while nothing is queued and the writer is idle (`claim`).
// One frame is written at a time, in the order queued. The queue is bounded by bytes: a sender that
// ignores `buffered` gets "buffer_full".

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/frame/frame_sealer.hpp"
#include "core/src/link/session/session_peer.hpp"

namespace velorn::core::link::session {

enum class LineKind : std::uint8_t { DataChannel = 0, Bulk = 1, Relay = 2 };

// Bytes a line's queue holds at most.
inline constexpr std::uint64_t k_line_queue_max = 8ull * 1024 * 1024;

class FrameLine {
  public:
    FrameLine(LineKind kind, std::uint8_t channel, std::shared_ptr<LineTransport> transport, bool sealed,
              std::uint8_t nonce_channel, std::shared_ptr<frame::FrameSealer> sealer);

    LineKind kind() const { return m_kind; }
    std::uint8_t channel() const { return m_channel; }
    bool sealed() const { return m_sealed; }
    std::uint8_t nonce_channel() const { return m_nonce_channel; }
    const std::shared_ptr<LineTransport>& transport() const { return m_transport; }
    // The sealer the session held when the line was made; a sealed line never runs without one.
    const std::shared_ptr<frame::FrameSealer>& sealer() const { return m_sealer; }

    // Queues one framed buffer: "closed" once the queue is closed, "buffer_full" when it would pass
    // k_line_queue_max. Never waits.
    chan::ChanResult<void> push(Bytes framed);
    // Takes the line for the caller to write one buffer of `bytes` itself: true when nothing is
    // queued and no write is under way (the bytes count as queued until `written`), false when the
    // buffer must be queued instead; "closed" once the queue is closed.
    chan::ChanResult<bool> claim(std::uint64_t bytes);
    // The writer's next buffer, once no claimed write is under way; none once the queue is closed.
    boost::asio::awaitable<std::optional<Bytes>> pop();
    // The writer (or a claimed write) has finished with a buffer of `bytes` (written or not).
    void written(std::uint64_t bytes);
    // Completes at the next `written`.
    ctx::Pending<void> drained() { return m_drained.wait(); }
    // Bytes queued and not yet written.
    std::uint64_t queued() const { return m_queued.load(); }
    // When the buffer being written now (popped or claimed) was taken; none while none is.
    std::optional<std::chrono::steady_clock::time_point> writing_since() const;
    // Queued bytes plus what a data channel itself still holds.
    std::uint64_t buffered() const;
    // Closes the queue (what is queued is dropped) and the transport. Idempotent.
    void shut();
    bool is_shut() const;

  private:
    const LineKind m_kind;
    const std::uint8_t m_channel;
    const std::shared_ptr<LineTransport> m_transport;
    const bool m_sealed;
    const std::uint8_t m_nonce_channel;
    const std::shared_ptr<frame::FrameSealer> m_sealer;
    std::atomic<std::uint64_t> m_queued{0};
    ctx::WakeSignal m_drained;

    mutable std::mutex m_mutex;
    std::deque<Bytes> m_queue;
    bool m_writing = false;  // a buffer is being written (popped or claimed)
    std::chrono::steady_clock::time_point m_writing_since;
    bool m_closed = false;
    std::optional<ctx::Completer<void>> m_waiter;
};

}  // namespace velorn::core::link::session
