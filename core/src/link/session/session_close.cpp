#include "core/src/link/session/session_close.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::session {
namespace {

constexpr log::Target k_log{"velorn_core::link::session"};

std::string cap_debug(const caps_registry::Cap& cap) { return caps_registry::cap_to_json_value(cap).dump(); }

constexpr auto k_drain_limit = std::chrono::milliseconds(100);
constexpr auto k_drain_step = std::chrono::milliseconds(5);

boost::asio::awaitable<void> drain_control(std::shared_ptr<LinkSession> s) {
    auto line = s->relay_line.get();
    if (!line) line = s->lines.with([](const auto& t) -> std::shared_ptr<FrameLine> {
        auto it = t.find(0);
        return it == t.end() ? nullptr : it->second;
    });
    if (!line) co_return;
    for (auto waited = std::chrono::milliseconds(0); line->queued() > 0 && waited < k_drain_limit;
         waited += k_drain_step)
        co_await pause_for(k_drain_step);
}

// What every end does without waiting: the state, the stop signal, every channel's handler told, the
// opens ended, lines and peer connection closed, the live-table entry removed. False when an end ran
// it already.
bool close_tear_down(LinkSession& s, const CloseCause& cause) {
    if (s.stopped.exchange(true)) return false;
    s.store_state(SessionState::Closed);
    s.stop.wake_all();
    s.control_frame.wake_all();  // a wait for the first control frame ends too
    if (auto media = s.media.get()) media_tx::media_tx_stop(*media);

    auto entries = s.channels.take();
    for (auto& [id, entry] : entries) link_chan_deliver_close(entry.handler, cause);
    entries.clear();

    auto waiters = s.pending_opens.take();
    for (auto& [id, open] : waiters) open.answer.set(chan::chan_fail(chan::ChanError::closed()));
    waiters.clear();
    s.incoming_opens.take();

    auto lines = s.lines.take();
    if (auto relay = s.relay_line.take()) relay->shut();
    if (auto bulk = s.bulk_line.take()) bulk->shut();
    for (auto& [id, line] : lines) line->shut();
    lines.clear();

    if (auto peer = s.peer_conn.take()) peer->close("closed");

    s.registry->remove_live(s.peer_id, &s);
    return true;
}

void call_on_closing(HandlerSlot& slot, const CloseCause& cause) {
    if (slot.closed || slot.poisoned || !slot.handler) return;
    slot.in_call.store(true);
    try {
        slot.handler->on_closing(cause);
    } catch (const std::exception& e) {
        k_log.warn("link kanal: on_closing: {}", e.what());
    }
    slot.in_call.store(false);
}

// Every open channel's handler hears that this side is closing, before the pause or the drain in
// which the peer's frames could otherwise still be taken.
void tell_closing(LinkSession& s, const CloseCause& cause) {
    auto slots = s.channels.with([](const auto& table) {
        std::vector<std::shared_ptr<HandlerSlot>> out;
        for (const auto& [id, entry] : table)
            if (entry.handler) out.push_back(entry.handler);
        return out;
    });
    for (const auto& slot : slots) {
        if (!slot->in_call.load()) {
            std::lock_guard lock(slot->mutex);
            call_on_closing(*slot, cause);
            continue;
        }
        // The handler is busy (perhaps the close began inside it): told once that call is done, and
        // still before its on_close, which is posted after this or skips it by marking the slot closed.
        auto rt = ctx::spawn_runtime();
        boost::asio::post(rt.io(), [slot, cause] {
            std::lock_guard lock(slot->mutex);
            call_on_closing(*slot, cause);
        });
    }
}

}  // namespace

std::optional<std::string> close_reason_text(const CloseCause& cause) {
    using K = CloseCause::Kind;
    switch (cause.kind) {
        case K::Local: return "user";
        // The side that sent the close record ends the session at the service with its own reason;
        // an end from here would race it there and could record "peer_gone" for the user's close.
        case K::Peer: return std::nullopt;
        case K::Emergency: return "emergency";
        case K::SessionEnded: return std::nullopt;
        case K::Transport: return "transport";
        case K::Failed: return cause.cap && cap_reason_code(*cause.cap) == "key_mismatch" ? "key_mismatch" : "error";
    }
    return "error";
}

std::uint8_t close_record_code(const CloseCause& cause) {
    if (cause.kind == CloseCause::Kind::Emergency) return k_close_emergency;
    if (cause.kind == CloseCause::Kind::Failed) return k_close_failure;
    return k_close_normal;
}

std::string close_cause_debug(const CloseCause& cause) {
    using K = CloseCause::Kind;
    switch (cause.kind) {
        case K::Local: return "Local";
        case K::Peer: return fmt::format("Peer({})", cause.code);
        case K::Emergency: return "Emergency";
        case K::SessionEnded: return fmt::format("SessionEnded(\"{}\")", cause.text);
        case K::Transport: return "Transport";
        case K::Failed: return fmt::format("Failed({})", cause.cap ? cap_debug(*cause.cap) : std::string());
    }
    return "Local";
}

boost::asio::awaitable<void> link_session_end_remote(std::shared_ptr<SessionApi> api, std::string session_id,
                                                    std::optional<api::UsageReport> delta,
                                                    std::optional<std::string> reason) {
    if (delta) {
        auto reported = co_await api->report_usage(session_id, std::move(*delta));
        if (!reported) k_log.info("link stats (kapanış): {}", reported.error().code);
    }
    if (reason) {
        auto ended = co_await api->end(session_id, std::move(*reason));
        if (!ended) k_log.info("link DELETE {}: {}", session_id, ended.error().code);
    }
}

boost::asio::awaitable<void> link_session_close(std::shared_ptr<LinkSession> s, CloseCause cause) {
    if (s->closing.exchange(true)) co_return;
    if (cause.kind != CloseCause::Kind::Peer) tell_closing(*s, cause);

    // A peer that failed to prove its key: the service hears of it before the transports close, so the
    // peer (which sees them close) finds the session over and never reaches for its relay ticket.
    const bool told_service = s->api && cause.kind == CloseCause::Kind::Failed && cause.cap &&
                              cap_reason_code(*cause.cap) == "key_mismatch";
    if (told_service) {
        auto ended = link_session_end_remote(s->api, s->session_id, link_session_usage_delta(*s),
                                             close_reason_text(cause));
        co_await std::move(ended);
    }

    (void)s->send_records({LinkRecord{k_record_session_close, {close_record_code(cause)}}});
    if (cause.kind == CloseCause::Kind::Local || cause.kind == CloseCause::Kind::Emergency) {
        co_await pause_for(s->timings.close_pause);
    } else {
        // Give the close record a moment to leave before the lines are shut.
        co_await drain_control(s);
    }
    // An exit that stopped the session meanwhile has ended it.
    if (!close_tear_down(*s, cause)) co_return;

    if (s->api && !told_service) {
        ctx::core_spawn(link_session_end_remote(s->api, s->session_id, link_session_usage_delta(*s),
                                                close_reason_text(cause)));
    }
    if (cause.kind == CloseCause::Kind::Failed && cause.cap)
        link_report_failure(s->fail_sink.get(), 0, *cause.cap, s->peer_id, false);
    if (cause.kind == CloseCause::Kind::Emergency || (cause.kind == CloseCause::Kind::Peer && cause.code == 8))
        s->hold_off(s->peer_id);

    k_log.info("link {}: oturum kapandı ({})", s->peer_id, close_cause_debug(cause));
    s->announce();
    if (s->on_closed && *s->on_closed) (*s->on_closed)(s->peer(), s->session_id);
}

void link_session_stop_now(const std::shared_ptr<LinkSession>& s) {
    s->closing.store(true);
    if (!close_tear_down(*s, CloseCause::local())) return;
    k_log.info("link {}: oturum durduruldu", s->peer_id);
    s->announce();
    if (s->on_closed && *s->on_closed) (*s->on_closed)(s->peer(), s->session_id);
}

}  // namespace velorn::core::link::session
