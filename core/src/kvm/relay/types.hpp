#pragma once
// What the parts of one KVM control session pass each other: the commands of the relay task's queue
// (from the controller and the injection thread), the events it posts back, the transport the session
// loop runs over, and the relay service's close reasons.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/kvm/input/input_msg.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/tunnel/async_queue.hpp"

namespace velorn::core::kvm::relay {

using kvm::input::InputHello;
using kvm::input::InputMsg;
using Bytes = std::vector<std::uint8_t>;
using link::chan::ChanError;
using link::chan::ChanResult;

// Commands of the relay task's queue.
struct CmdSend {
    std::vector<InputMsg> messages;
};
struct CmdMotion {
    std::int32_t dx = 0, dy = 0;
};
struct CmdSetActive {
    bool active = false;
};
struct CmdClose {
    std::uint8_t code = 0;
};
using RelayCmd = std::variant<CmdSend, CmdMotion, CmdSetActive, CmdClose>;

// Events, in the order posted; `Ended` is the task's last.
struct EvWaiting {};
struct EvHandshakeStarted {};
struct EvPeerHello {
    InputHello hello;
};
struct EvMessages {
    std::vector<InputMsg> messages;
};
struct EvPeerLeft {};
struct EvPeerQuiet {};
struct EvRoundTrip {
    std::uint32_t ms = 0;
};
struct EvEnded {
    bool server_ended = false;
    std::string reason;
};
using RelayEvent = std::variant<EvWaiting, EvHandshakeStarted, EvPeerHello, EvMessages, EvPeerLeft, EvPeerQuiet,
                                EvRoundTrip, EvEnded>;
// Posting never waits; the owner drops events once it has gone.
using RelayEventSink = std::function<void(RelayEvent)>;

// A frame from the transport. `note` marks the WebSocket reader's own close and error notes; a frame
// that came over the wire (the relay service's texts included) never carries it.
struct Inbound {
    Bytes frame;
    bool note = false;
};

class RelayTransport {
public:
    virtual ~RelayTransport() = default;
    virtual boost::asio::awaitable<ChanResult<void>> send(Bytes frame) = 0;
    // The next frame; "closed" once the transport has ended and nothing is left.
    virtual boost::asio::awaitable<ChanResult<Inbound>> recv() = 0;
    virtual std::uint8_t path() const = 0;
    // Ends the transport at once: a send or receive that waits, or one made later, ends "closed".
    // For a peer or relay that no longer reads; a transport whose sends never wait needs nothing.
    virtual void abort() {}
};

// The task's command queue, which is also the session loop's mailbox: many senders, one reader (the
// loop). Commands are bounded: one past the bound is refused and the session ends ("rate_limited")
// instead of the queue growing. Frames and ticks of a loop run are put in by the loop's own helpers,
// tagged with the run, so that a later run drops what an earlier one left.
inline constexpr std::size_t k_relay_cmd_limit = 16'384;

struct QueuedFrame {
    std::uint64_t run = 0;
    ChanResult<Inbound> frame;
    std::shared_ptr<void> consumed;  // released when the loop is done with it: the receiver goes on
};
struct QueuedTick {
    std::uint64_t run = 0;
};
struct SendersGone {};
struct CmdOverflow {};
using QueueItem = std::variant<RelayCmd, QueuedFrame, QueuedTick, SendersGone, CmdOverflow>;

class RelayCmdQueue {
public:
    explicit RelayCmdQueue(std::size_t limit = k_relay_cmd_limit) : m_limit(limit) {}
    // False when the queue is full (the session then ends) or its senders are gone.
    bool push(RelayCmd cmd);
    // A Close was pushed: the loop hands no more of the peer's input on, even input queued before it.
    bool closing() const { return m_closing.load(); }
    // The last sender went away.
    void senders_gone();
    // For the session loop.
    link::tunnel::AsyncQueue<QueueItem>& items() { return m_items; }
    void taken() { m_commands.fetch_sub(1); }
    std::size_t queued_commands() const { return m_commands.load(); }
    std::uint64_t next_run() { return ++m_run; }

private:
    const std::size_t m_limit;
    std::atomic<std::size_t> m_commands{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_closing{false};
    std::atomic<std::uint64_t> m_run{0};
    link::tunnel::AsyncQueue<QueueItem> m_items;
};

// What the controller and the injection thread hold; the last one dropped closes the queue.
class RelayCmdSender {
public:
    explicit RelayCmdSender(std::shared_ptr<RelayCmdQueue> queue) : m_queue(std::move(queue)) {}
    ~RelayCmdSender() { m_queue->senders_gone(); }
    RelayCmdSender(const RelayCmdSender&) = delete;
    RelayCmdSender& operator=(const RelayCmdSender&) = delete;
    bool send(RelayCmd cmd) { return m_queue->push(std::move(cmd)); }

private:
    std::shared_ptr<RelayCmdQueue> m_queue;
};

// The relay service's close reasons: the trimmed, ASCII-lowered reason's code and whether it is
// transient (the task reconnects), or none for any other text.
struct CloseReason {
    std::string code;
    bool transient = false;
    bool operator==(const CloseReason&) const = default;
};
std::optional<CloseReason> kvm_relay_close_reason(std::string_view reason);
// `text` without ASCII white space at either end.
std::string_view relay_trim(std::string_view text);

}  // namespace velorn::core::kvm::relay
