#pragma once
// Internals of the adapter, shared by its .cpp files only.
//
// Threads: members marked "rtc thread" are touched only on the engine's rtc thread (the stack's
// network, signalling and worker thread); members marked "strand" only on the peer's strand; the rest are
// atomics or immutable. No lock of ours is held while calling into the stack.

#include <absl/functional/any_invocable.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/link/rtc/peer_connection.hpp"
#include "core/src/link/rtc/tgowt.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::rtc::detail {

inline constexpr log::Target k_log{"core::link::rtc"};

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct PeerCore;
struct ChannelCore;

// The stack's event log for every peer connection (media_sender_rtc.cpp): it hands the key frame
// requests of received RTCP to the video senders at once.
std::unique_ptr<::webrtc::RtcEventLogFactoryInterface> make_key_request_log_factory();

// The stack's task queues (encoders, decoders, pacing): threads under the ordinary scheduling policy
// (task_queues.cpp).
std::unique_ptr<::webrtc::TaskQueueFactory> make_task_queue_factory();

struct EngineCore {
    ctx::RuntimeHandle runtime;
    std::unique_ptr<::rtc::Thread> rtc_thread;  // the stack's network, signalling and worker thread
    std::unique_ptr<::rtc::SocketFactory> socket_factory;  // the factory's sockets; outlives it
    ::rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;  // rtc thread after start

    std::shared_mutex post_mutex;  // guards `accepting` and the thread pointers against stop()
    bool accepting = true;

    // rtc thread: peers not shut down yet. Held strongly so that a peer is only ever destroyed after
    // its stack objects were released on this thread; a peer leaves the list when it shuts down.
    std::vector<std::shared_ptr<PeerCore>> peers;
    // rtc thread: called once the last peer left `peers` (the stop waits on it).
    std::function<void()> on_peers_gone;

    // Runs `task` on the rtc thread. False once stopping: the task is then destroyed here, so tasks
    // capture only our own objects and plain buffers, never an object of the stack bound to its threads.
    bool post(absl::AnyInvocable<void() &&> task);
    void stop();
};

class PeerObserver;
class ChannelObserver;
class RemoteVideoSink;

struct ReceivedMessage {
    std::vector<std::uint8_t> data;
    bool text = false;  // sent as a text message
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
    ChannelCore(std::shared_ptr<EngineCore> engine_core, Strand peer_strand, ChannelOptions options,
                ChannelEvents channel_events);
    ~ChannelCore();

    const std::shared_ptr<EngineCore> engine;
    const Strand strand;
    const ChannelOptions options;
    std::atomic<bool> wants_low_event;
    std::atomic<std::uint16_t> stream_id;  // options.id, or the id the stack gave an announced channel

    ChannelEvents events;          // strand; cleared after on_close
    // The owner's on_arrival (the creator's, or the one an announced channel's owner adopted it
    // with), read on the stack's thread: received messages skip the strand.
    std::shared_ptr<const std::function<void()>> arrival;  // inbox_mutex
    bool close_delivered = false;  // strand
    bool open_delivered = false;   // strand
    // strand: hands a channel the peer announced to its owner's events.
    void adopt(ChannelEvents owner_events);

    std::atomic<ChannelState> state{ChannelState::Connecting};
    std::atomic<std::uint64_t> pending{0};         // handed to send(), not yet to the stack
    std::atomic<std::uint64_t> stack_buffered{0};  // the stack's buffered amount, mirrored
    std::atomic<std::uint64_t> low_threshold{0};
    std::atomic<bool> low_armed{false};
    // drain_to: woken on every drop of the buffered amount while someone waits, and on close.
    ctx::WakeSignal drained;
    std::atomic<int> drain_waiters{0};
    void wake_drain_waiters() {
        if (drain_waiters.load() > 0) drained.wake_all();
    }

    // Received messages not taken yet, filled on the rtc thread; their size never passes
    // options.receive_limit.
    mutable std::mutex inbox_mutex;
    std::deque<ReceivedMessage> inbox;  // inbox_mutex
    std::uint64_t inbox_bytes = 0;      // inbox_mutex
    std::atomic<std::uint64_t> received_waiting{0};
    std::optional<ReceivedMessage> take_received();
    // strand: hands waiting messages to on_message and signals on_readable.
    void deliver_received();

    // rtc thread
    ::rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
    std::unique_ptr<ChannelObserver> observer;
    bool open_posted = false;

    // rtc thread: attaches the stack's channel and reports an open that happened already.
    void attach(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel);
    // rtc thread: the stack's channel changed state.
    void on_stack_state();
    void on_stack_message(const ::webrtc::DataBuffer& buffer);
    void on_stack_buffered_change();
    void send_on_rtc(::rtc::CopyOnWriteBuffer bytes, bool binary);
    // Any thread: counts the message as pending and posts it to the rtc thread.
    Result<void> queue_send(std::span<const std::uint8_t> message, bool binary);
    // rtc thread: drops the stack's channel and reports the close once.
    void detach(std::optional<Error> error);
    void check_low_water();

    void post_close(std::optional<Error> error);
};

// The longest a close waits for statistics under way. The stack delivers each request a few turns of
// the rtc thread after it was asked; past this the network part has run for certain, so Close() no
// longer waits for it.
inline constexpr std::chrono::milliseconds k_close_stats_wait{2'000};

struct PeerCore : std::enable_shared_from_this<PeerCore> {
    PeerCore(std::shared_ptr<EngineCore> engine_core, PeerConfig peer_config, PeerEvents peer_events);
    ~PeerCore();

    const std::shared_ptr<EngineCore> engine;
    const Strand strand;
    const PeerConfig config;

    PeerEvents events;                   // strand; cleared after the final state
    boost::asio::steady_timer deadline;  // strand
    bool finished = false;               // strand: the final state was delivered

    std::atomic<ConnState> state{ConnState::New};
    std::atomic<bool> negotiation_started{false};
    std::atomic<bool> ice_was_connected{false};  // set on the rtc thread
    std::atomic<bool> was_connected{false};      // set on the rtc thread: the connection was up once

    // rtc thread
    ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
    std::unique_ptr<PeerObserver> observer;
    std::vector<std::shared_ptr<ChannelCore>> channels;  // pruned of closed ones as new ones come
    bool rtc_closed = false;
    // rtc thread: statistics asked of the stack and not delivered yet. The stack's Close() waits for
    // the network part of one under way, which is queued on this same thread: a close goes after it.
    int stats_pending = 0;
    bool closing = false;  // rtc thread: a close waits for statistics; no new request starts
    // rtc thread: the close put off until the last statistics under way are delivered.
    std::optional<StateChange> close_waiting;
    const bool takes_announced;  // events.on_channel was given
    // Copied from events at creation: called from the stack's receive thread, so never cleared.
    const std::function<void(EncodedVideoFrame)> video_frames;
    // rtc thread: the encoded sinks on received video tracks, removed before the connection closes.
    std::vector<std::unique_ptr<RemoteVideoSink>> video_sinks;
    // rtc thread: the receivers (by id) of the remote tracks told to on_track and not ended since.
    std::vector<std::string> remote_video, remote_audio;
    // rtc thread: the stack's send estimate was started at a video track's first cap.
    bool send_estimate_started = false;
    // rtc thread: remote candidates handed to the stack (at most k_remote_candidates_max).
    std::size_t remote_candidates = 0;

    // rtc thread: keeps `channel` for the shutdown and attaches the stack's channel to it.
    void add_channel(const std::shared_ptr<ChannelCore>& channel,
                     ::rtc::scoped_refptr<::webrtc::DataChannelInterface> stack_channel);

    // rtc thread: asks the stack for statistics (of `sender` alone when given), counted until they
    // are delivered. False, and nothing asked, once the connection closes or is closing.
    bool request_stats(::rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> callback,
                       ::rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender = nullptr);
    // rtc thread: closes the stack's connection and channels, then delivers `final_state`. With
    // statistics under way the close waits for their delivery, or k_close_stats_wait at most; the
    // first close asked for stands.
    void shutdown_rtc(StateChange final_state);
    // rtc thread: one statistics request was delivered; the last one runs a waiting close.
    void stats_delivered();
    // strand
    void deliver_state(StateChange change);
    void finish(StateChange final_state);
    void arm_deadline();

    std::string_view log_name() const { return config.name.empty() ? std::string_view("-") : config.name; }

    template <class F>
    void post_strand(F&& f) {
        boost::asio::post(strand, std::forward<F>(f));
    }
};

// Data channels over SCTP sockets that keep no more in flight than the path needs (sctp_window.cpp).
std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_factory(::rtc::Thread* network_thread);

// The stack's description as ours (on the rtc thread: descriptions are read only there).
Description describe(const ::webrtc::SessionDescriptionInterface& desc);

// Runs `fn(Completer<Result<R>>)` on the rtc thread; its answer, "closed" when the engine stopped.
// Call it in a statement of its own and await the answer with answer_of: g++ 12 destroys the captures
// of a lambda written inside a co_await expression twice.
template <class R, class F>
ctx::Pending<Result<R>> ask_rtc(EngineCore& engine, F fn) {
    ctx::Completer<Result<R>> done;
    ctx::Pending<Result<R>> answer = done.pending();
    if (!engine.post([fn = std::move(fn), done = std::move(done)]() mutable { fn(std::move(done)); })) {
        return ctx::Pending<Result<R>>::ready(fail("closed", "rtc engine stopped"));
    }
    return answer;
}

// Waits for an answer of the rtc thread, resuming on the caller's executor; a dropped answer (the
// engine stopped) is "closed".
template <class R>
boost::asio::awaitable<Result<R>> answer_of(ctx::Pending<Result<R>> answer) {
    ctx::Joined<Result<R>> joined = co_await ctx::async_join(std::move(answer));
    if (!joined) co_return fail("closed", joined.error().what);
    co_return std::move(*joined);
}

}  // namespace velorn::core::link::rtc::detail
