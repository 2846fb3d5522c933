#pragma once
// One KVM input channel between this device and a peer: the hello exchange (plain mode, over the
// link's input channel, which encrypts already) or the Noise KK handshake (Noise mode, over the
// service's WebSocket relay), the decoding and dispatch of the peer's frames, the batching of outgoing
// input into frames and the round-trip probes. No I/O: each operation takes bytes or messages and
// answers link frames to send, posts events, or fails with a short text. Owned by one relay task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/kvm/inject/inject_thread.hpp"
#include "core/src/kvm/input/noise_layer.hpp"
#include "core/src/kvm/relay/types.hpp"

namespace velorn::core::kvm::relay {

template <class T = void>
using TextResult = std::expected<T, std::string>;
using Instant = std::chrono::steady_clock::time_point;
using link::noise::Role;

// Where received input goes on the controlled device (the injection thread's queue); never waits.
using ControllerSink = std::function<void(kvm::inject::InjectCmd)>;

struct RelayConfig {
    std::string session_id;
    std::string binding;  // the Noise prologue
    InputHello own_hello;
    std::vector<std::uint8_t> keys;  // 64 bytes: own private key, peer's public key
    Role role = Role::initiator;
};

inline constexpr std::size_t k_ping_ring = 16;
// Outgoing input is paced by a budget of flushes: up to k_flush_burst may leave back to back, and the
// budget refills by one every k_flush_interval. A lone key or motion, or a few in a row, leave at once;
// a stream settles to one flush per interval, its input batched in it.
inline constexpr auto k_flush_interval = std::chrono::milliseconds(4);
inline constexpr int k_flush_burst = 4;

struct RelayChannel {
    RelayConfig config;
    bool plain = false;
    RelayEventSink events;
    ControllerSink controller;  // empty on the controlling device
    const Clock* clock = nullptr;

    std::uint32_t send_seq = 0;
    Instant created_at;
    Instant last_received_at;
    bool quiet = false;
    // The instant the flushes so far have spent the budget up to (each one adds an interval to the
    // later of it and the present); see kvm_relay_flush_due.
    Instant paced_until;
    bool active = false;  // set by the session loop only
    bool hello_done = false;
    std::optional<kvm::input::HandshakeState> handshake;
    std::optional<kvm::input::TransportState> transport;
    std::optional<InputHello> pending_peer_hello;
    std::vector<InputMsg> send_queue;
    std::int32_t motion_x = 0, motion_y = 0;
    struct PingEntry {
        std::uint32_t seq = 0;
        Instant sent_at;
    };
    std::deque<PingEntry> pings;

    bool ready() const { return plain ? hello_done : transport.has_value(); }
};

RelayChannel kvm_relay_new(RelayConfig config, bool plain, RelayEventSink events, ControllerSink controller,
                           const Clock& clock);
// Starts (or starts again) the hello exchange or handshake; the initiator's first frame.
TextResult<std::optional<Bytes>> kvm_relay_handshake(RelayChannel& ch);
// A link frame from the peer whose first byte is not 0.
TextResult<std::vector<Bytes>> kvm_relay_hello(RelayChannel& ch, std::span<const std::uint8_t> frame);

// The answer to a control message.
struct ControlEnd {
    std::string reason;
    bool server_ended = false;
};
using ControlResult = std::variant<std::monostate, Bytes, ControlEnd>;
// Who wrote a control text: the relay service (or the peer, on the link), or the WebSocket reader,
// whose "__close" and "__error" notes are the only ones taken as such.
enum class ControlOrigin : std::uint8_t { Wire, Reader };
TextResult<ControlResult> kvm_relay_control(RelayChannel& ch, std::string_view text, ControlOrigin origin);

// Adds relative motion, each axis saturating at the 32-bit limits.
void kvm_relay_add_motion(RelayChannel& ch, std::int32_t dx, std::int32_t dy);
// Turns pending motion into Rel steps at the end of the send queue.
void kvm_relay_queue_motion(RelayChannel& ch);
// The queued messages, then the pending motion as Rel steps; empties both.
std::vector<InputMsg> kvm_relay_take_queue(RelayChannel& ch);
TextResult<std::vector<Bytes>> kvm_relay_queue_flush(RelayChannel& ch, std::span<const InputMsg> messages);
// The instant the next flush may leave: at once while the budget holds one.
Instant kvm_relay_flush_due(const RelayChannel& ch);
// A flush leaves at `now`: it takes one from the budget.
void kvm_relay_flush_paced(RelayChannel& ch, Instant now);
// A ping frame, only from a ready initiator.
TextResult<std::optional<Bytes>> kvm_relay_ping(RelayChannel& ch);
// Forgets the peer: handshake, transport, hello, queue and motion.
void kvm_relay_reset(RelayChannel& ch);

// The end reason of an "end" message's reason text.
std::string kvm_relay_end_reason(std::string_view reason);

}  // namespace velorn::core::kvm::relay
