#pragma once
// The keyboard-and-mouse input over a link: per peer device, the open input (kind 1) and clip (kind 2)
// channels, the frames received on them and the transport the keyboard-and-mouse controller runs its
// input session over. Frames are [kind][codec][payload]; their payload is the controller's business.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/ctx/runtime.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/tunnel/async_queue.hpp"

namespace velorn::core::link::session {
class ChannelService;
}

namespace velorn::app::link::chan::input {

namespace session = core::link::session;
using Frame = std::vector<std::uint8_t>;
using FrameQueue = core::link::tunnel::AsyncQueue<Frame>;
// Closes one link channel with a close code; installed by the controller.
using ChannelCloser = std::function<void(std::uint8_t channel, std::uint8_t code)>;

// Received frames waiting for the session's reader: one past either bound closes the receiving side
// ("rate_limited" for the session) instead of the queue growing.
inline constexpr std::size_t k_input_frames_limit = 16'384;
inline constexpr std::size_t k_input_frames_bytes = std::size_t{32} << 20;

struct ChanSlot {
    std::shared_ptr<session::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::weak_ptr<session::LinkHandle> link;  // the session the channel is on
};

class InputLinkState {
  public:
    InputLinkState(std::int64_t device_id, std::shared_ptr<FrameQueue> queue)
        : device_id(device_id), m_queue(std::move(queue)) {}

    const std::int64_t device_id;

    void fill(std::uint8_t kind, ChanSlot slot);
    void empty_clip();
    std::optional<ChanSlot> slot(std::uint8_t kind) const;
    // Queues [kind][codec][payload]; dropped once the queue ended. Past the bounds above the queue
    // ends as overflowed, which closes it here.
    void queue(std::uint8_t kind, std::uint8_t codec, std::span<const std::uint8_t> payload);
    // A frame the reader took.
    void taken(std::size_t bytes) { m_held_bytes.fetch_sub(bytes); }
    // Bytes of the frames queued and not yet read.
    std::size_t waiting_bytes() const { return m_held_bytes.load(); }
    bool overflowed() const { return m_overflowed.load(); }
    // The first close reason of the input channel is kept; the queue ends, the input slot empties.
    // Any cause but the peer's closes it here.
    void close_receiving(std::optional<session::CloseCause> cause);
    // This side is closing the channel's session: the queue ends as closed here, the cause kept as the
    // close reason; the channel's slots stay until the session's close takes the channel.
    void closing_here(session::CloseCause cause);
    std::optional<session::CloseCause> close_reason() const;
    void set_closer(ChannelCloser closer);
    std::optional<ChannelCloser> take_closer();
    bool closed() const { return m_closed.load(); }
    // This side ended the channel (its own close, an overflow, a close of its own link session):
    // set before the queue ends and kept whatever the peer's close says after it.
    bool closed_here() const { return m_closed_here.load(); }
    void mark_closed_here() { m_closed_here.store(true); }

  private:
    void end_queue();

    mutable std::mutex m_input_mutex;
    std::optional<ChanSlot> m_input;
    mutable std::mutex m_clip_mutex;
    std::optional<ChanSlot> m_clip;
    mutable std::mutex m_reason_mutex;
    std::optional<session::CloseCause> m_reason;
    mutable std::mutex m_queue_mutex;
    std::shared_ptr<FrameQueue> m_queue;
    mutable std::mutex m_closer_mutex;
    std::optional<ChannelCloser> m_closer;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_closed_here{false};
    std::atomic<std::size_t> m_held_bytes{0};  // of the frames queued and not yet read
    std::atomic<bool> m_overflowed{false};
};

// What the controller's input session sends and receives through.
class InputTransport {
  public:
    InputTransport(std::shared_ptr<InputLinkState> state, std::shared_ptr<FrameQueue> queue, std::uint8_t path)
        : state(std::move(state)), m_queue(std::move(queue)), m_path(path) {}

    // "proto:short_frame" below 2 bytes, "proto:codec" for a codec above 2, else the link's answer; a
    // frame for a channel that is not open is dropped. Written from the caller's coroutine when the
    // channel's line is idle (no hand-over to the line's writer), else queued behind what it holds.
    boost::asio::awaitable<core::link::chan::ChanResult<void>> send(std::span<const std::uint8_t> frame);
    // The next frame, none once the state closed and its frames were read. One reader at a time.
    boost::asio::awaitable<std::optional<Frame>> recv();
    // The path byte of the device's session, else the one given at open.
    std::uint8_t path() const;

    const std::shared_ptr<InputLinkState> state;

  private:
    std::shared_ptr<FrameQueue> m_queue;
    std::uint8_t m_path;
};

// What the controller installs to take input channels peers open to this computer.
class InputAcceptor {
  public:
    virtual ~InputAcceptor() = default;
    // None accepts; a refusal is passed back to the link unchanged. `key` is the key the peer proved on
    // the session the channel arrived on. Called on a blocking-pool thread (the input service's accept
    // runs there): it may wait for the controller.
    virtual std::optional<core::link::caps_registry::Cap> decide(const session::PeerRecord& peer,
                                                                 const session::PeerKey& key) = 0;
    // Once, when an accepted incoming input channel first opens.
    virtual void start(const session::ChanContext& channel, std::shared_ptr<InputTransport> transport) = 0;
    // Once, when a channel `decide` accepted for the device closes or is dropped without ever opening
    // (the peer gave it up during the accept, its line could not open): what the accept set up goes.
    virtual void abandoned(std::int64_t device_id) { (void)device_id; }
    // Where the readers of input channels' lines run (the input sessions' runtime); none: the link's.
    virtual core::ctx::RuntimeHandle reader_runtime() const { return {}; }
};

std::shared_ptr<InputTransport> input_chan_open(std::int64_t device_id, std::uint8_t path);
void input_chan_set_closer(InputLinkState& state, ChannelCloser closer);
void input_chan_close(const std::shared_ptr<InputLinkState>& state, std::uint8_t code);
std::optional<session::CloseCause> input_chan_close_reason(const InputLinkState& state);
std::shared_ptr<InputLinkState> input_chan_lookup(std::int64_t device_id);

void input_set_acceptor(std::shared_ptr<InputAcceptor> acceptor);

// Handlers for channels this side opens.
std::unique_ptr<session::ChanHandler> input_outgoing_handler(std::shared_ptr<InputLinkState> state);
std::unique_ptr<session::ChanHandler> clip_handler(std::int64_t device_id);

// The channel services of kinds 1 and 2 (a peer opening them to this computer).
std::shared_ptr<session::ChannelService> input_channel_service();
std::shared_ptr<session::ChannelService> clip_channel_service();

}  // namespace velorn::app::link::chan::input
