#pragma once
// The live link session between this device and one peer: the shared record every part of the link
// holds (strongly: the registry; weakly: tasks and sinks), its state and path, and its LinkHandle.
// Each field group has its own short lock, never held across a wait and never two at once (the
// relay-slot lock may be held while the bulk-slot or line-table lock is taken). The negotiation and
// description locks are the only asynchronous ones; the description lock is taken inside the
// negotiation lock, never the other way.
//
// Built by the registry (`LinkSession::create`) in state signaling; the connecting side installs the
// peer connection, the sealer and the lines of channels 0 to 2 (or the relay line) and moves the state;
// from then on the functions of this folder run it: channel_table.hpp (sinks, lines, closing a
// channel), channel_open.hpp, frame_dispatch.hpp, line_tasks.hpp, negotiation.hpp, session_close.hpp.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/grants/feature_set.hpp"
#include "core/src/grants/records.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/frame/frame_sealer.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/frame_line.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/open_budget.hpp"
#include "core/src/link/session/server_approvals.hpp"
#include "core/src/link/session/session_api.hpp"
#include "core/src/link/session/session_peer.hpp"

namespace velorn::core::link::session {

class LinkState;

// A value behind its own lock; `with` runs a short step under it.
template <class T>
class Locked {
  public:
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    T take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_value, T{});
    }
    // The old value is released after the lock.
    void set(T v) {
        std::lock_guard lock(m_mutex);
        std::swap(m_value, v);
    }

  private:
    mutable std::mutex m_mutex;
    T m_value{};
};

// The waits and back-offs of a session; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds open_timeout{35'000};     // the peer's answer to an open request
    std::chrono::milliseconds offer_reply{10'000};      // the answer to an in-band offer
    std::chrono::milliseconds may_reply{20'000};        // the answer to "may"
    std::chrono::milliseconds permitted_offer{20'000};  // the offer after "go"
    std::chrono::milliseconds close_pause{150};         // before a local or emergency close ends
    std::chrono::milliseconds nogo_step{300};           // back-off after "nogo": (i + 1) x step
    std::chrono::milliseconds glare_step{200};          // back-off after glare: (i + 1) x step
    std::chrono::milliseconds retry_step{400};          // retry after the n-th failure: n x step
};

// What the peer granted this device and the usage switches this device keeps for it.
struct PeerAdmission {
    grants::FeatureSet granted;
    grants::Usage usage;
};
using AdmissionSource = std::function<PeerAdmission(std::int64_t peer_device_id)>;
// The answer of the process-wide grants store.
PeerAdmission grants_admission(std::int64_t peer_device_id);

using OnClosed = std::function<void(const PeerRecord& peer, const std::string& session_id)>;

struct SessionInit {
    std::string session_id;
    PeerRecord local;
    PeerRecord peer;
    PeerKey peer_key{};
    bool initiator = false;
    bool lan_direct = false;
    bool lan_bulk = false;
    std::optional<std::int64_t> expires_at;  // Unix seconds
    std::shared_ptr<LinkContext> context;           // none: the process-wide one
    std::shared_ptr<const ctx::Emitter> events;     // `link:session`; none: the core's emitter
    std::shared_ptr<const ctx::Emitter> fail_sink;  // `link:fail`; none: the core's emitter
    std::shared_ptr<OnClosed> on_closed;
    std::shared_ptr<SessionApi> api;                // none for serverless sessions
    std::shared_ptr<LinkState> registry;            // none: the process-wide one
    AdmissionSource admission;                      // none: the process-wide grants
    // Called with the peer device id after an emergency stop or the peer's emergency close.
    std::function<void(std::int64_t)> hold_off;     // none: link_no_auto_connect_add
    SessionTimings timings;
    const Clock* clock = nullptr;                   // none: the system clock
};

// One channel of the channel table.
struct HandlerSlot {
    std::mutex mutex;
    std::atomic<bool> in_call{false};  // a call runs: a close from inside it is told afterwards
    std::unique_ptr<ChanHandler> handler;
    bool closed = false;    // on_close delivered; later calls are skipped
    bool poisoned = false;  // a call threw; later calls are skipped
};

struct ChannelEntry {
    std::uint8_t id = 0;
    std::optional<std::deque<Bytes>> pending;  // present while the peer has not accepted
    std::uint64_t pending_bytes = 0;
    std::shared_ptr<HandlerSlot> handler;
    bool over_bulk = false;
    std::uint8_t kind = 0;
};

// A request of the peer's being accepted: the accepting task's claim on the id, and the kind asked for.
struct IncomingOpen {
    std::uint64_t claim = 0;
    std::uint8_t kind = 0;
};

// An open of this side waiting for the peer: its answer, and the refusal detail the peer reported
// for it (kept with the open, so it goes when the open ends however it ends).
struct PendingOpen {
    ctx::Completer<chan::ChanResult<void>> answer;
    std::optional<caps_registry::Cap> refusal;
};

// The answer to an in-band offer.
struct NegoReply {
    bool answered = false;  // false: rejected
    std::string text;       // the answer's SDP, or the reason
};

struct KeepAliveSent {
    std::uint32_t seq = 0;
    std::chrono::steady_clock::time_point at;
};

class LinkSession final : public LinkHandle, public std::enable_shared_from_this<LinkSession> {
  public:
    // Builds the session in state signaling and announces it once.
    static std::shared_ptr<LinkSession> create(SessionInit init);
    ~LinkSession() override;
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // LinkHandle
    const PeerRecord& peer() const override { return m_peer; }
    SessionState state() const override;
    noise_tcp::PathCode path() const override;
    std::optional<PeerKey> authenticated_key() const override { return peer_key; }
    void close_channel(std::uint8_t channel, std::uint8_t code) override;
    void close_channel_as(std::uint8_t channel, std::uint8_t code, const CloseCause& cause) override;
    chan::ChanResult<void> send_records(std::vector<LinkRecord> records) override;
    std::shared_ptr<media_tx::MediaSender> media_sender() const override;
    boost::asio::awaitable<chan::ChanResult<OpenedChannel>> open_channel(
        std::uint8_t kind, std::string label, std::unique_ptr<ChanHandler> handler) override;
    boost::asio::awaitable<void> close(CloseCause cause) override;

    // Identity and set-up.
    const std::string session_id;
    const PeerRecord local;
    const std::int64_t local_id;
    const std::int64_t peer_id;
    const PeerKey peer_key;
    const bool initiator;
    const bool lan_direct;
    const bool lan_bulk;
    const std::shared_ptr<LinkContext> context;
    const std::shared_ptr<const ctx::Emitter> events;
    const std::shared_ptr<const ctx::Emitter> fail_sink;
    const std::shared_ptr<OnClosed> on_closed;
    const std::shared_ptr<SessionApi> api;
    const std::shared_ptr<LinkState> registry;
    const AdmissionSource admission;
    const std::function<void(std::int64_t)> hold_off;
    const SessionTimings timings;
    const Clock& clock;

    // Transport state.
    std::shared_ptr<std::atomic<std::uint8_t>> path_byte;  // shared with the transports
    std::atomic<bool> path_known{false};
    std::shared_ptr<std::atomic<std::uint32_t>> rtt;       // ms; 0 while not measured
    Locked<std::shared_ptr<SessionPeer>> peer_conn;
    Locked<std::shared_ptr<FrameLine>> relay_line;
    Locked<std::map<std::uint8_t, std::shared_ptr<FrameLine>>> lines;
    Locked<std::shared_ptr<FrameLine>> bulk_line;
    Locked<std::shared_ptr<frame::FrameSealer>> sealer;
    // Raised once by the close: the driver and anything else that watches stops.
    std::atomic<bool> stopped{false};
    ctx::WakeSignal stop;
    // Raised on every control frame (the Noise stage over the control channel watches it).
    std::atomic<bool> control_seen{false};
    ctx::WakeSignal control_frame;
    Locked<std::deque<KeepAliveSent>> keepalive_history;
    std::atomic<std::uint32_t> keepalive_seq{1};

    // Channels.
    Locked<std::map<std::uint8_t, ChannelEntry>> channels;
    Locked<std::map<std::uint8_t, PendingOpen>> pending_opens;
    // The peer's open requests being accepted: id -> the accepting task's claim and the kind. The claim
    // moves to `channels` under this lock (taken before the channels lock, never after it).
    Locked<std::map<std::uint8_t, IncomingOpen>> incoming_opens;
    std::atomic<std::uint64_t> next_incoming_claim{1};
    OpenBudget open_budget;  // the peer's open requests in flight and the refusals it drew
    ServerApprovals server_approvals;  // the service's yes to this side's channels, by feature
    ReportBudget fail_reports;  // the peer's failure reports shown here
    Locked<std::uint8_t> next_channel_id;
    // Fixed ids (bit per id) the peer refused "id" for: it could not make that id's stream (one it
    // still holds half closed), so this side's channels of the kind take counter ids from then on.
    std::atomic<std::uint32_t> fixed_ids_unmade{0};
    std::shared_ptr<ChannelSink> sink;  // serves every channel; holds the session weakly

    // Negotiation.
    ctx::AsyncMutex negotiation;
    // This side's description changes, each under one hold from its look at the signaling state on:
    // the peer's bodies take their turns in the order they came, and an exchange holds it while it
    // makes and sets its offer and while it applies the answer (never across the wait between).
    ctx::AsyncMutex descriptions;
    Locked<std::optional<ctx::Completer<NegoReply>>> offer_waiter;
    Locked<std::optional<ctx::Completer<bool>>> may_waiter;
    Locked<std::optional<ctx::Completer<void>>> permitted_waiter;
    Locked<Bytes> desc_buffer;
    std::atomic<bool> renegotiation_scheduled{false};
    std::atomic<std::uint32_t> grants_waiting{0};  // the peer's "may" being answered or queued
    std::atomic<std::uint32_t> desc_bodies{0};     // the peer's description bodies being handled
    std::atomic<std::uint32_t> renegotiation_failures{0};
    Locked<std::shared_ptr<media_tx::MediaSender>> media;

    // Counters and flags.
    Locked<std::chrono::steady_clock::time_point> last_received;
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    Locked<std::optional<std::int64_t>> expires_at;
    struct UsageMarks {
        std::chrono::steady_clock::time_point at;
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
    };
    Locked<UsageMarks> usage_marks;
    std::atomic<std::uint32_t> peer_flags{0};
    std::atomic<bool> peer_flags_known{false};
    std::atomic<bool> closing{false};
    // The peer's close record came: nothing it sends after it is acted on.
    std::atomic<bool> peer_closed{false};

    // State byte under its lock.
    std::uint8_t state_byte() const;
    // Stores the state and announces the session.
    void set_state(SessionState state);
    // Stores the state without announcing it (the close).
    void store_state(SessionState state);
    // Swaps the path byte and marks it known.
    void set_path(std::uint8_t path);
    // 255 while no path is known, else the byte with values above 5 read as 5.
    std::uint8_t path_code() const;
    // Whether the peer announced the feature bit.
    bool peer_has(std::uint32_t bit) const { return peer_flags_known.load() && (peer_flags.load() & bit) != 0; }
    // The peer's feature flags from its hello.
    void set_peer_flags(std::uint32_t flags);
    SessionStatus status() const;
    // Announces the current status (`link:session`). A closed session is announced once: what still
    // ends after its close (a bulk line, a channel) never tells the page of it again, where a newer
    // session with the same peer may be live by then.
    void announce() const;

  private:
    struct Token {};
    const PeerRecord m_peer;
    Locked<std::uint8_t> m_state;
    mutable std::atomic<bool> m_closed_announced{false};

  public:
    LinkSession(Token, SessionInit init);
};

// Peer feature bits of the hello.
inline constexpr std::uint32_t k_peer_lan_bulk = 1;
inline constexpr std::uint32_t k_peer_permission_exchange = 4;
inline constexpr std::uint32_t k_peer_deflate = 8;
inline constexpr std::uint32_t k_peer_channels = 16;

// The devices an emergency stop or the peer's emergency close holds off from automatic connects.
void link_no_auto_connect_add(std::int64_t device_id);
void link_no_auto_connect_remove(std::int64_t device_id);
bool link_no_auto_connect_has(std::int64_t device_id);

}  // namespace velorn::core::link::session
