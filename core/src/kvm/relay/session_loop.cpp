// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/kvm/relay/session_loop.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>

#include "core/src/base/hop_trace.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/input/codec.hpp"

namespace velorn::core::kvm::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Steady = std::chrono::steady_clock;

// While input waits for the flush spacing, the ticker wakes this long before the tick and spins to it:
// a timer's thread woken on an idle processor comes tens of microseconds late (measured on a virtual
// machine: 30-40 us typically, 50-60 us one time in ten), and the held input with it.
constexpr auto k_tick_spin = std::chrono::microseconds(60);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Shared by one run of the loop and its two helpers; `stopped` ends the helpers. `release_at` is the
// steady instant the flush pacing lets the next flush leave at: input held back by it leaves then, not
// at a tick counted from an older phase, and no plain tick comes before it.
struct LoopRun {
    std::uint64_t id = 0;
    std::atomic<bool> stopped{false};
    std::atomic<bool> tick_queued{false};
    std::atomic<Steady::rep> release_at{0};

    // The channel clock's instant the send under way began at, or k_not_sending.
    static constexpr Steady::rep k_not_sending = std::numeric_limits<Steady::rep>::min();
    std::atomic<Steady::rep> sending_since{k_not_sending};
    std::atomic<bool> stalled{false};

    // Input waits for the flush spacing: the tick it waits for is spun to, not slept to.
    std::atomic<bool> held{false};
    // The ticker's timer, touched only on its strand; null once it has ended.
    asio::steady_timer* timer = nullptr;

    // The next flush may leave `wait` from now (the channel's clock says how long; the ticker's is steady).
    void release_in(Steady::duration wait) {
        release_at.store((Steady::now() + std::max(wait, Steady::duration::zero())).time_since_epoch().count());
    }
    Steady::time_point released() const { return Steady::time_point(Steady::duration(release_at.load())); }
    Steady::time_point next_tick(Steady::time_point due) const { return std::max(due, released()); }
    // Where the ticker aims: held input's release while it lies ahead of the last tick pushed, else the
    // plain tick.
    Steady::time_point target(Steady::time_point due, Steady::time_point pushed) const {
        return held.load() && released() > pushed ? released() : next_tick(due);
    }
};

std::chrono::steady_clock::duration since(Instant from, Instant now) {
    return now > from ? now - from : std::chrono::steady_clock::duration::zero();
}

// The loop's view of the transport: each send is timed, so that the ticker can end one that stalls.
class WatchedTransport final : public RelayTransport {
public:
    WatchedTransport(std::shared_ptr<RelayTransport> inner, std::shared_ptr<LoopRun> run, const Clock& clock)
        : m_inner(std::move(inner)), m_run(std::move(run)), m_clock(clock) {}

    asio::awaitable<ChanResult<void>> send(Bytes frame) override {
        m_run->sending_since.store(m_clock.now().time_since_epoch().count());
        auto sent = co_await m_inner->send(std::move(frame));
        m_run->sending_since.store(LoopRun::k_not_sending);
        if (!sent && m_run->stalled.load()) co_return link::chan::chan_fail(ChanError::text("peer_silent"));
        co_return sent;
    }
    asio::awaitable<ChanResult<Inbound>> recv() override { return m_inner->recv(); }
    std::uint8_t path() const override { return m_inner->path(); }
    void abort() override { m_inner->abort(); }

private:
    std::shared_ptr<RelayTransport> m_inner;
    std::shared_ptr<LoopRun> m_run;
    const Clock& m_clock;
};

// True once the send under way has waited past k_send_stall; the transport is then ended.
bool end_stalled_send(RelayTransport& transport, LoopRun& run, const Clock& clock) {
    const Steady::rep since = run.sending_since.load();
    if (since == LoopRun::k_not_sending) return false;
    if (clock.now() - Steady::time_point(Steady::duration(since)) <= k_send_stall) return false;
    if (!run.stalled.exchange(true)) transport.abort();
    return true;
}

// Takes one frame at a time from the transport and waits until the loop has handled it, so the
// transport's own back-pressure holds and no frame is taken by a run that no longer reads.
asio::awaitable<void> loop_receiver(std::shared_ptr<RelayTransport> transport, std::shared_ptr<RelayCmdQueue> queue,
                                    std::shared_ptr<LoopRun> run) {
    while (!run->stopped.load()) {
        auto frame = co_await transport->recv();
        hop_trace::mark("frame_in");
        const bool failed = !frame.has_value();
        ctx::Completer<void> consumed;
        auto handled = consumed.pending();
        auto token = std::make_shared<ctx::Completer<void>>(std::move(consumed));
        if (!queue->items().push(QueuedFrame{run->id, std::move(frame), std::move(token)})) co_return;
        if (failed) co_return;
        (void)co_await ctx::async_join(handled);
    }
}

// A tick every 4 ms, and none before the pacing lets the next flush leave; while input is held back by
// the pacing, a tick at the instant it may leave. One waits in the queue at most, so a busy loop takes
// it late, not in bursts. Runs on a strand of its own, where the loop cancels its wait when input
// starts to wait for the tick (the wait is then set again, to wake early and spin).
// It also ends a send that stalls, which the loop, waiting on it, cannot.
asio::awaitable<void> loop_ticker(std::shared_ptr<RelayCmdQueue> queue, std::shared_ptr<LoopRun> run,
                                  std::shared_ptr<RelayTransport> transport, const Clock& clock) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    run->timer = &timer;
    while (!run->stopped.load()) {
        (void)end_stalled_send(*transport, *run, clock);
        // Counted before the push: the loop may take the tick, and flush, inside it.
        const auto pushed = Steady::now();
        const auto due = pushed + k_flush_interval;
        if (!run->tick_queued.exchange(true)) queue->items().push(QueuedTick{run->id});
        // A flush while waiting moves the tick on: none before the next flush may leave.
        for (auto at = run->target(due, pushed); !run->stopped.load(); at = run->target(due, pushed)) {
            const auto now = Steady::now();
            if (now >= at) break;
            const bool held = run->held.load();
            if (held && at - now <= k_tick_spin) {
                while (Steady::now() < at && !run->stopped.load()) cpu_relax();
                break;
            }
            timer.expires_at(held ? at - k_tick_spin : at);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    run->timer = nullptr;
}

class SessionLoop {
public:
    SessionLoop(std::shared_ptr<RelayTransport> transport, RelayChannel& ch, std::shared_ptr<RelayCmdQueue> queue)
        : m_transport(std::move(transport)), m_ch(ch), m_queue(std::move(queue)) {}

    asio::awaitable<LoopResult> run() {
        m_run = std::make_shared<LoopRun>();
        m_run->id = m_queue->next_run();
        m_last_ping = m_ch.clock->now() - 10s;
        auto raw = std::move(m_transport);
        m_transport = std::make_shared<WatchedTransport>(raw, m_run, *m_ch.clock);
        ctx::core_spawn(loop_receiver(m_transport, m_queue, m_run));
        m_ticker = asio::make_strand(co_await asio::this_coro::executor);
        asio::co_spawn(*m_ticker, loop_ticker(m_queue, m_run, raw, *m_ch.clock), asio::detached);
        std::optional<LoopResult> result;
        while (!result) {
            // A frame or tick pushed on this worker is handled within the push, before the reader's
            // next read or the ticker's next timer: no round through the reactor first.
            auto item = co_await m_queue->items().pop(ctx::JoinResume::InPlace);
            if (!item) {
                result = ControlEnd{"local_close", false};
                break;
            }
            result = co_await handle(std::move(*item));
        }
        m_run->stopped.store(true);
        co_return std::move(*result);
    }

private:
    using Step = std::optional<LoopResult>;

    asio::awaitable<Step> handle(QueueItem item) {
        if (m_queue->closing() && !m_reset_sent) {
            // The close has begun: what the injection thread holds of the peer's input is dropped and
            // every held key released, before the close itself comes round in the queue.
            m_reset_sent = true;
            if (m_ch.controller) m_ch.controller(kvm::inject::InjectReset{});
        }
        if (auto* frame = std::get_if<QueuedFrame>(&item)) {
            if (frame->run != m_run->id) co_return Step();
            if (m_queue->closing()) co_return Step();  // not handed on
            hop_trace::mark("loop_frame");
            co_return co_await on_frame(std::move(frame->frame));
        }
        if (auto* tick = std::get_if<QueuedTick>(&item)) {
            if (tick->run != m_run->id) co_return Step();
            m_run->tick_queued.store(false);
            co_return co_await on_tick();
        }
        if (std::holds_alternative<SendersGone>(item)) co_return Step(ControlEnd{"local_close", false});
        if (std::holds_alternative<CmdOverflow>(item)) co_return Step(ControlEnd{"rate_limited", false});
        m_queue->taken();
        co_return co_await on_commands(std::move(std::get<RelayCmd>(item)));
    }

    asio::awaitable<Step> on_frame(ChanResult<Inbound> got) {
        if (!got) co_return Step(std::unexpected(got.error().to_text()));
        const Bytes& frame = got->frame;
        if (!frame.empty() && frame[0] == kvm::input::k_channel_control) {
            const std::size_t skip = std::min<std::size_t>(2, frame.size());
            const std::string text(frame.begin() + static_cast<std::ptrdiff_t>(skip), frame.end());
            auto answer = kvm_relay_control(m_ch, text, got->note ? ControlOrigin::Reader : ControlOrigin::Wire);
            if (!answer) co_return Step(std::unexpected(answer.error()));
            if (auto* end = std::get_if<ControlEnd>(&*answer)) co_return Step(std::move(*end));
            if (auto* out = std::get_if<Bytes>(&*answer)) {
                auto sent = co_await m_transport->send(std::move(*out));
                if (!sent) co_return Step(std::unexpected(sent.error().to_text()));
            }
            co_return Step();
        }
        auto frames = kvm_relay_hello(m_ch, frame);
        if (!frames) co_return Step(std::unexpected(frames.error()));
        auto sent = co_await kvm_relay_send_frames(*m_transport, std::move(*frames));
        if (!sent) co_return Step(std::unexpected(sent.error()));
        co_return Step();
    }

    // This command and those already queued behind it, up to 257 in all.
    asio::awaitable<Step> on_commands(RelayCmd first) {
        hop_trace::mark("loop_cmd");
        std::vector<RelayCmd> batch;
        batch.push_back(std::move(first));
        while (batch.size() < k_cmd_batch) {
            auto next = m_queue->items().try_pop_if([](const QueueItem& i) { return std::holds_alternative<RelayCmd>(i); });
            if (!next) break;
            m_queue->taken();
            batch.push_back(std::move(std::get<RelayCmd>(*next)));
        }
        for (auto& cmd : batch) {
            if (auto* send = std::get_if<CmdSend>(&cmd)) {
                kvm_relay_queue_motion(m_ch);
                for (auto& msg : send->messages) m_ch.send_queue.push_back(std::move(msg));
            } else if (auto* motion = std::get_if<CmdMotion>(&cmd)) {
                kvm_relay_add_motion(m_ch, motion->dx, motion->dy);
            } else if (auto* active = std::get_if<CmdSetActive>(&cmd)) {
                m_ch.active = active->active;
                m_ch.last_received_at = m_ch.clock->now();
                m_last_ping = m_ch.clock->now() - 10s;
            } else if (auto* close = std::get_if<CmdClose>(&cmd)) {
                auto last = kvm_relay_take_queue(m_ch);
                last.push_back(kvm::input::End{close->code});
                if (m_ch.ready()) {
                    auto frames = kvm_relay_queue_flush(m_ch, last);
                    if (!frames) co_return Step(std::unexpected(frames.error()));
                    (void)co_await kvm_relay_send_frames(*m_transport, std::move(*frames));
                }
                co_return Step(ControlEnd{"local_close", false});
            }
        }
        if (!m_ch.ready() || !input_pending()) co_return Step();
        const auto now = m_ch.clock->now();
        if (now >= kvm_relay_flush_due(m_ch) || m_ch.send_queue.size() >= k_flush_now_count) co_return co_await flush();
        hold(now);
        co_return Step();
    }

    bool input_pending() const { return !m_ch.send_queue.empty() || m_ch.motion_x != 0 || m_ch.motion_y != 0; }

    // Input waits for the pacing: the ticker's wait is set again to end at the release, and to spin to it.
    void hold(Instant now) {
        m_run->release_in(kvm_relay_flush_due(m_ch) - now);
        if (m_run->held.exchange(true)) return;
        asio::post(*m_ticker, [run = m_run] {
            if (run->timer) run->timer->cancel();
        });
    }

    // The pacing counts from the instant the frames are handed on, not from the end of their send: a
    // relay write (TLS, the socket, the peer's wake-up) would otherwise hold back the input after it by
    // its own length.
    asio::awaitable<Step> flush() {
        hop_trace::mark("flush");
        m_run->held.store(false);
        const std::vector<InputMsg> messages = kvm_relay_take_queue(m_ch);
        std::vector<Bytes> frames;
        if (!messages.empty()) {
            auto built = kvm_relay_queue_flush(m_ch, messages);
            if (!built) co_return Step(std::unexpected(built.error()));
            frames = std::move(*built);
        }
        const auto now = m_ch.clock->now();  // read once the frames are built: their building is not the pacing's
        if (!messages.empty()) kvm_relay_flush_paced(m_ch, now);
        m_run->release_in(kvm_relay_flush_due(m_ch) - now);  // the tick it allows must find the pacing paid
        auto sent = co_await kvm_relay_send_frames(*m_transport, std::move(frames));
        if (!sent) co_return Step(std::unexpected(sent.error()));
        hop_trace::mark("sent");
        co_return Step();
    }

    asio::awaitable<Step> on_tick() {
        auto now = m_ch.clock->now();
        if (m_ch.ready() && input_pending()) {
            if (now >= kvm_relay_flush_due(m_ch)) {
                if (auto step = co_await flush(); step) co_return step;
            } else {
                hold(now);  // a tick before the release (another clock's): aimed at it again
            }
        }
        now = m_ch.clock->now();
        const auto interval = m_ch.active ? std::chrono::steady_clock::duration(1s) : std::chrono::steady_clock::duration(5s);
        if (since(m_last_ping, now) >= interval) {
            m_last_ping = now;
            auto ping = kvm_relay_ping(m_ch);
            if (!ping) co_return Step(std::unexpected(ping.error()));
            if (*ping) {
                auto sent = co_await m_transport->send(std::move(**ping));
                if (!sent) co_return Step(std::unexpected(sent.error().to_text()));
            }
        }
        const auto silent = since(m_ch.last_received_at, now);
        if (m_ch.active && m_ch.ready() && !m_ch.quiet && silent > 3s) {
            m_ch.quiet = true;
            if (m_ch.events) m_ch.events(EvPeerQuiet{});
        }
        if (m_ch.ready() && silent > 20s && m_ch.config.role == Role::initiator)
            co_return Step(std::unexpected(std::string("peer_silent")));
        co_return Step();
    }

    std::shared_ptr<RelayTransport> m_transport;
    RelayChannel& m_ch;
    std::shared_ptr<RelayCmdQueue> m_queue;
    std::shared_ptr<LoopRun> m_run;
    std::optional<asio::strand<asio::any_io_executor>> m_ticker;  // the ticker's, from run() on
    Instant m_last_ping;
    bool m_reset_sent = false;
};

}  // namespace

asio::awaitable<TextResult<void>> kvm_relay_send_frames(RelayTransport& transport, std::vector<Bytes> frames) {
    for (auto& frame : frames) {
        auto sent = co_await transport.send(std::move(frame));
        if (!sent) co_return std::unexpected(sent.error().to_text());
    }
    co_return TextResult<void>();
}

asio::awaitable<LoopResult> kvm_relay_link_out(std::shared_ptr<RelayTransport> transport, RelayChannel& ch,
                                               std::shared_ptr<RelayCmdQueue> commands) {
    SessionLoop loop(std::move(transport), ch, std::move(commands));
    co_return co_await loop.run();
}

}  // namespace velorn::core::kvm::relay
