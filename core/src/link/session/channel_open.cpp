#include "core/src/link/session/channel_open.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/session_close.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::session {
namespace {

constexpr log::Target k_log{"velorn_core::link::session"};
using grants::GrantFeature;

// The grant feature the opening side checks for a kind; none for bulk and usbip.
std::optional<GrantFeature> open_feature(std::uint8_t kind) {
    switch (static_cast<ChanKind>(kind)) {
        case ChanKind::Input: return GrantFeature::Input;
        case ChanKind::Clip: return GrantFeature::Clipboard;
        case ChanKind::Files: return GrantFeature::Files;
        case ChanKind::Fs: return GrantFeature::Drive;
        case ChanKind::Screen: return GrantFeature::Screen;
        case ChanKind::Audio: return GrantFeature::Audio;
        case ChanKind::Mic: return GrantFeature::Mic;
        case ChanKind::Cursor: return GrantFeature::Screen;
        case ChanKind::Shell: return GrantFeature::Shell;
        case ChanKind::Tunnel: return GrantFeature::Tunnel;
        default: return std::nullopt;
    }
}

bool rides_bulk(std::uint8_t kind) { return kind == 3 || kind == 4 || kind == 10; }

bool weak_transport(LinkSession& s) {
    return !s.path_known.load() || s.path_byte->load() == static_cast<std::uint8_t>(noise_tcp::PathCode::Ws);
}

caps_registry::Cap server_refusal_cap(const std::string& code) {
    if (code == "network" || code == "timeout" || code == "not_ready" || code == "server_error")
        return cap_unsupported("server_unreachable");
    if (code == "not_granted" || code == "not_allowed") return cap_unsupported("not_granted");
    return cap_unsupported("not_granted", {{"server", code}}, caps_registry::Fix{caps_registry::Fix::Kind::UpdateApp, "0.3.9"});
}

chan::ChanError cap_error(const caps_registry::Cap& cap) { return chan::ChanError::cap(cap_reason_code(cap)); }

// The service's refusal of a channel. One the request budget made (the client's own window or the
// service's 429) is no refusal of the feature: "rate_limited", with the seconds to wait when known.
chan::ChanError server_refusal(const api::LinkApiError& error) {
    if (error.code == "rate_limited") {
        return chan::ChanError::text(error.wait_secs ? fmt::format("rate_limited:{}", *error.wait_secs)
                                                     : std::string("rate_limited"));
    }
    return cap_error(server_refusal_cap(error.code));
}

LinkRecord open_record(std::uint8_t id, std::uint8_t kind, std::string_view label) {
    LinkRecord r{k_record_open, {id, kind}};
    frame::put_u32le(r.payload, static_cast<std::uint32_t>(label.size()));
    r.payload.insert(r.payload.end(), label.begin(), label.end());
    return r;
}

LinkRecord fail_report_record(std::string_view scope, std::string_view detail) {
    LinkRecord r{k_record_fail_report, {}};
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(scope.size(), 65'535));
    r.payload.push_back(static_cast<std::uint8_t>(n & 0xFF));
    r.payload.push_back(static_cast<std::uint8_t>(n >> 8));
    r.payload.insert(r.payload.end(), scope.begin(), scope.begin() + n);
    frame::put_u32le(r.payload, static_cast<std::uint32_t>(detail.size()));
    r.payload.insert(r.payload.end(), detail.begin(), detail.end());
    return r;
}

// Refuses the peer's open request; a peer that keeps drawing refusals past its budget is closed.
void send_chan_ack(const std::shared_ptr<LinkSession>& s, std::uint8_t id, std::uint8_t code,
                   std::optional<LinkRecord> before = std::nullopt) {
    std::vector<LinkRecord> records;
    if (before) records.push_back(std::move(*before));
    records.push_back(frame::chan_code_record(frame::k_record_refused, id, code));
    (void)s->send_records(std::move(records));
    if (s->open_budget.note_refusal(s->clock.now())) return;
    k_log.warn("link {}: reddedilen kanal istekleri sınırı aştı, oturum kapanıyor", s->peer_id);
    ctx::core_spawn(link_session_close(s, CloseCause::failed(protocol_failure_cap("open_flood"))));
}

// Leaves the open budget when the accepting task ends, however it ends.
struct InFlightOpen {
    explicit InFlightOpen(std::shared_ptr<LinkSession> session) : s(std::move(session)) {}
    InFlightOpen(const InFlightOpen&) = delete;
    InFlightOpen& operator=(const InFlightOpen&) = delete;
    ~InFlightOpen() { s->open_budget.leave(); }
    std::shared_ptr<LinkSession> s;
};

using Accepted = std::expected<std::unique_ptr<ChanHandler>, caps_registry::Cap>;

// The service's answer. One that may wait on another thread is asked on the blocking pool, so that
// the runtime's workers go on serving other channels and timers meanwhile; none when the pool gave
// no answer (the runtime stopping).
boost::asio::awaitable<std::optional<Accepted>> service_accept(std::shared_ptr<ChannelService> service,
                                                               PeerRecord peer, PeerKey key,
                                                               std::shared_ptr<LinkHandle> link, std::string label) {
    if (service->accept_runs() == AcceptRuns::Inline) co_return service->accept_on(peer, key, link, label);
    // Shared on its way back: a pending value is copied to its waiters, the handler cannot be.
    auto asked = ctx::core_spawn_blocking(
        [service, peer = std::move(peer), key, link = std::move(link), label = std::move(label)] {
            return std::make_shared<Accepted>(service->accept_on(peer, key, link, label));
        });
    auto joined = co_await ctx::async_join(std::move(asked));
    if (!joined || !*joined) co_return std::nullopt;
    co_return std::move(**joined);
}

std::optional<ChannelEntry> take_entry(LinkSession& s, std::uint8_t id) {
    return s.channels.with([&](auto& table) -> std::optional<ChannelEntry> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        ChannelEntry e = std::move(it->second);
        table.erase(it);
        return e;
    });
}

// Ends the id's open on this side; a refusal detail kept for it goes with it.
void remove_pending(LinkSession& s, std::uint8_t id) {
    std::optional<PendingOpen> taken;  // released after the lock
    s.pending_opens.with([&](auto& t) {
        auto it = t.find(id);
        if (it == t.end()) return;
        taken.emplace(std::move(it->second));
        t.erase(it);
    });
}

void call_on_open(HandlerSlot& slot, const ChanContext& context) {
    std::lock_guard lock(slot.mutex);
    if (slot.closed || slot.poisoned) return;  // a close came first: the handler stays unopened
    slot.in_call.store(true);
    try {
        slot.handler->on_open(context);
    } catch (const std::exception& e) {
        slot.poisoned = true;
        k_log.warn("link kanal {}: on_open: {}", context.channel, e.what());
    }
    slot.in_call.store(false);
}

ChanContext context_of(LinkSession& s, std::uint8_t id, std::uint8_t kind) {
    return ChanContext{s.peer(), s.sink, id, s.events, kind, s.weak_from_this()};
}

}  // namespace

std::optional<std::uint16_t> link_chan_port_from_label(bool tunnel, std::string_view label) {
    if (!tunnel || label.size() != 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(label[0]) << 8) | static_cast<std::uint8_t>(label[1]));
}

boost::asio::awaitable<chan::ChanResult<void>> link_ensure_data_line(std::shared_ptr<LinkSession> session,
                                                                    std::uint8_t channel, std::uint8_t kind) {
    if (session->relay_line.get()) co_return chan::ChanResult<void>{};
    if (session->lines.with([&](const auto& t) { return t.contains(channel); })) co_return chan::ChanResult<void>{};
    auto peer = session->peer_conn.get();
    if (!peer) co_return chan::chan_fail(chan::ChanError::closed());
    auto opened = co_await peer->open_line(channel, kind == static_cast<std::uint8_t>(ChanKind::Cursor));
    if (!opened) co_return chan::chan_fail(opened.error());
    auto line = link_chan_new(session, LineKind::DataChannel, channel, std::move(*opened), false, channel,
                              link_reader_runtime(*session, kind));
    link_line_insert(*session, channel, std::move(line));
    co_return chan::ChanResult<void>{};
}

boost::asio::awaitable<chan::ChanResult<OpenedChannel>> link_session_open_channel(
    std::shared_ptr<LinkSession> s, std::uint8_t kind, std::string label, std::unique_ptr<ChanHandler> handler) {
    using R = chan::ChanResult<OpenedChannel>;
    if (s->closing.load() || !session_usable(s->state())) co_return chan::chan_fail(chan::ChanError::closed());
    if (weak_transport(*s)) {
        if (kind >= 3) co_return chan::chan_fail(cap_error(cap_unsupported("transport_too_weak")));
    } else if (kind == static_cast<std::uint8_t>(ChanKind::UsbIp)) {
        co_return chan::chan_fail(cap_error(cap_unsupported("not_in_build")));
    }
    if (kind < k_chan_kind_first || kind > k_chan_kind_last) co_return chan::chan_fail(chan::ChanError::text("bad_kind"));
    if (kind != static_cast<std::uint8_t>(ChanKind::Bulk)) {
        const auto feature = open_feature(kind);
        const bool too_old = s->peer_flags_known.load() && (s->peer_flags.load() & k_peer_channels) == 0;
        const auto admission = s->admission(s->peer_id);
        if (auto refused = link_feature_admit(*feature, admission.granted, admission.usage, too_old))
            co_return chan::chan_fail(cap_error(*refused));
        auto port = link_chan_port_from_label(kind == static_cast<std::uint8_t>(ChanKind::Tunnel), label);
        if (s->api && !s->server_approvals.fresh(*feature, port, s->clock.now())) {
            auto api = s->api;
            auto allowed = co_await api->request_channel(s->session_id, *feature, port);
            if (!allowed) co_return chan::chan_fail(server_refusal(allowed.error()));
            s->server_approvals.note(*feature, port, s->clock.now());
        }
    }
    auto id_result = link_chan_alloc_id(*s, kind);
    if (!id_result) co_return chan::chan_fail(id_result.error());
    std::uint8_t id = *id_result;
    // Reserve the id while its data channel is made.
    s->pending_opens.with([&](auto& t) { t.insert_or_assign(id, PendingOpen{}); });
    auto line = co_await link_ensure_data_line(s, id, kind);
    if (!line && line.error().kind != chan::ChanError::Kind::Closed && chan_fixed_kind(id) == kind) {
        // The stack still holds the fixed id's stream (the close of the kind's last channel still
        // under way): the channel takes an id of this side's counter, which the peer accepts for
        // any kind.
        k_log.info("link {}: kanal {} hattı açılamadı ({}); sayaçtan bir kimlikle", s->peer_id, id, line.error().to_text());
        remove_pending(*s, id);
        id_result = link_chan_alloc_counter_id(*s);
        if (!id_result) co_return chan::chan_fail(id_result.error());
        id = *id_result;
        s->pending_opens.with([&](auto& t) { t.insert_or_assign(id, PendingOpen{}); });
        line = co_await link_ensure_data_line(s, id, kind);
    }
    if (!line) {
        remove_pending(*s, id);
        co_return chan::chan_fail(line.error());
    }
    ctx::Completer<chan::ChanResult<void>> answer;
    auto answered = answer.pending();
    s->pending_opens.with([&](auto& t) { t.insert_or_assign(id, PendingOpen{std::move(answer), std::nullopt}); });
    // The session ended while the data channel was made: its close has run and will not see this
    // open (checked after the waiter is in, so a close that starts later answers it).
    if (s->closing.load()) {
        remove_pending(*s, id);
        link_line_remove(*s, id);
        co_return chan::chan_fail(chan::ChanError::closed());
    }

    const bool over_bulk = rides_bulk(kind) && s->bulk_line.get() != nullptr;
    auto slot = std::make_shared<HandlerSlot>();
    slot->handler = std::move(handler);
    s->channels.with([&](auto& t) {
        t.insert_or_assign(id, ChannelEntry{id, std::deque<Bytes>{}, 0, slot, over_bulk, kind});
    });
    call_on_open(*slot, context_of(*s, id, kind));
    // The handler closed its channel from on_open (or the session closed meanwhile): the close ended
    // the open and took the id's bookkeeping, and the peer is not asked for a channel no one holds.
    if (answered.is_ready()) {
        const auto early = answered.join();
        if (early && !*early && early->error().kind == chan::ChanError::Kind::Closed)
            co_return chan::chan_fail(early->error());
    }

    if (auto sent = s->send_records({open_record(id, kind, label)}); !sent) {
        remove_pending(*s, id);
        // A handler that was opened hears its close (unless the session's close took it already).
        if (auto entry = take_entry(*s, id)) link_chan_deliver_close(entry->handler, CloseCause::transport());
        link_line_remove(*s, id);
        co_return chan::chan_fail(sent.error());
    }

    // The peer's answer, or the time-out.
    chan::ChanResult<void> outcome = chan::chan_fail(chan::ChanError::closed());
    {
        auto answer_or_none = co_await wait_answer(answered, s->timings.open_timeout);
        if (!answer_or_none) {
            outcome = chan::chan_fail(chan::ChanError::timeout());
        } else if (*answer_or_none) {
            outcome = std::move(**answer_or_none);
            // Ended by the channel's close or the session's: that close took the open, the channel and
            // its line, and the id may be a new open's by now, so nothing of the id's is touched here.
            if (!outcome && outcome.error().kind == chan::ChanError::Kind::Closed)
                co_return chan::chan_fail(outcome.error());
        }
    }
    remove_pending(*s, id);

    if (!outcome) {
        const auto error = outcome.error();
        if (auto entry = take_entry(*s, id)) {
            link_chan_deliver_close(entry->handler, error.kind == chan::ChanError::Kind::Rejected
                                                        ? CloseCause::peer(error.code)
                                                        : CloseCause::transport());
        }
        if (error.kind == chan::ChanError::Kind::Timeout)
            (void)s->send_records({frame::chan_code_record(frame::k_record_closed, id, 2)});
        // The peer could not make the fixed id's stream (its stack still holds one, as a peer of an older
        // build does for good after a close that crossed the open): the kind's next opens take counter ids.
        if (chan_refused_id(error) && chan_fixed_kind(id) == kind) {
            k_log.info("link {}: kanal {} karşı tarafta açılamadı; türün sonraki kanalları sayaçtan", s->peer_id, id);
            s->fixed_ids_unmade.fetch_or(1u << id);
        }
        // A peer refuses before it makes its end of the data channel. Closing ours would leave the
        // stream half closed in the stack for the rest of the session with a peer of an older build
        // (which never resets a stream it has no channel on) and the id could never be made again: a
        // fixed id's line stays for the kind's next open, as the lines of ids 1 and 2 always do.
        const bool refused = error.kind == chan::ChanError::Kind::Rejected || error.kind == chan::ChanError::Kind::Cap;
        if (!refused || chan_fixed_kind(id) != kind) link_line_remove(*s, id);
        co_return chan::chan_fail(error);
    }

    // Accepted: flush what the handler sent while it waited, in order.
    if (auto flushed = link_chan_flush_pending(*s, id, over_bulk); !flushed) co_return chan::chan_fail(flushed.error());
    s->announce();
    co_return R(OpenedChannel{id, s->sink});
}

namespace {

// Whether the peer opened `id`: the smaller device id opens the fixed ids and even ones, the other
// side odd ones.
bool peer_opened(const LinkSession& s, std::uint8_t id) {
    const bool peer_smaller = s.peer_id < s.local_id;
    if (id < 16) return peer_smaller;
    return peer_smaller != ((id & 1) == 1);
}

// The peer's channels of `kind`: open, and being accepted (`incoming`, under its lock).
std::size_t peer_opens_of_kind(LinkSession& s, const std::map<std::uint8_t, IncomingOpen>& incoming,
                               std::uint8_t kind) {
    std::size_t n = 0;
    for (const auto& [id, open] : incoming)
        if (open.kind == kind) ++n;
    s.channels.with([&](const auto& table) {
        for (const auto& [id, entry] : table)
            if (entry.kind == kind && peer_opened(s, id)) ++n;
    });
    return n;
}

boost::asio::awaitable<void> link_accept_channel(std::shared_ptr<LinkSession> s, std::string label,
                                                 std::uint8_t id, std::uint8_t kind) {
    const InFlightOpen in_flight(s);
    if (s->closing.load()) co_return;  // a close (a flood's among them) answers nothing more
    if (kind < k_chan_kind_first || kind > k_chan_kind_last) co_return send_chan_ack(s, id, k_refuse_kind);
    const bool peer_smaller = s->peer_id < s->local_id;
    if (id == 0) co_return send_chan_ack(s, id, k_refuse_id);
    if (id < 16) {
        const auto fixed = chan_fixed_id(kind);
        if (!peer_smaller || !fixed || *fixed != id) co_return send_chan_ack(s, id, k_refuse_id);
    } else if (peer_smaller == ((id & 1) == 1)) {
        // The smaller device id opens even ids, the other side odd ones.
        co_return send_chan_ack(s, id, k_refuse_id);
    }
    if (link_chan_id_in_use(*s, id)) co_return send_chan_ack(s, id, k_refuse_busy);
    if (weak_transport(*s) && kind >= 3) co_return send_chan_ack(s, id, k_refuse_weak);

    // Claimed in one step: two requests for one id running side by side never both pass.
    // Only this task's own claim is given up: a peer's close frees the id for a new request.
    // A kind with a bound of its own counts what the peer has open or being accepted in the same step.
    auto service = s->context->service(kind);
    const auto most = service ? service->peer_open_max() : std::nullopt;
    const std::uint64_t claim = s->next_incoming_claim.fetch_add(1);
    auto leave = [&] {
        s->incoming_opens.with([&](auto& t) {
            if (auto it = t.find(id); it != t.end() && it->second.claim == claim) t.erase(it);
        });
    };
    if (!s->incoming_opens.with([&](auto& t) {
            if (t.contains(id) || (most && peer_opens_of_kind(*s, t, kind) >= *most)) return false;
            t.emplace(id, IncomingOpen{claim, kind});
            return true;
        }))
        co_return send_chan_ack(s, id, k_refuse_busy);
    if (s->channels.with([&](const auto& t) { return t.contains(id); })) {
        leave();
        co_return send_chan_ack(s, id, k_refuse_busy);
    }

    if (kind != static_cast<std::uint8_t>(ChanKind::Bulk)) {
        auto gate = s->context->gate();
        if (!gate) {
            leave();
            co_return send_chan_ack(s, id, k_refuse_kind);
        }
        if (auto refused = gate->check_on(s->peer(), s->peer_key, kind, *s)) {
            leave();
            co_return send_chan_ack(s, id, *refused);
        }
    }
    if (!service) {
        leave();
        co_return send_chan_ack(s, id, k_refuse_kind);
    }
    auto answer = co_await service_accept(std::move(service), s->peer(), s->peer_key, s, label);
    if (!answer) {
        leave();
        co_return send_chan_ack(s, id, k_refuse_busy);
    }
    auto accepted = std::move(*answer);
    if (!accepted) {
        leave();
        const auto json = caps_registry::cap_to_json_value(accepted.error()).dump();
        co_return send_chan_ack(s, id, k_refuse_kind, fail_report_record("chan:" + std::to_string(id), json));
    }
    auto handler = std::move(*accepted);
    // A close of the peer's during the service's accept took the claim: the accept is given up before
    // its stream is made. Made and closed again, its reset would reach the peer after the peer's own
    // and could end the channel the peer opens next on the id, now free there.
    if (!s->incoming_opens.with([&](const auto& t) {
            auto it = t.find(id);
            return it != t.end() && it->second.claim == claim;
        })) {
        handler->on_close(CloseCause::local());
        co_return;
    }
    auto line = co_await link_ensure_data_line(s, id, kind);
    if (!line) {
        k_log.warn("link kanal {}: hat açılamadı: {}", id, line.error().to_text());
        leave();
        // The accepted handler hears its close like any other, so what its accept started ends.
        handler->on_close(CloseCause::local());
        handler.reset();
        co_return send_chan_ack(s, id, k_refuse_id);
    }
    // The claim becomes the channel's entry in one step, so a later request for the id finds one
    // or the other. A close of the peer's during the wait took the claim out: nothing to answer.
    auto slot = std::make_shared<HandlerSlot>();
    slot->handler = std::move(handler);
    const bool over_bulk = rides_bulk(kind) && s->bulk_line.get() != nullptr;
    const bool still_wanted = s->incoming_opens.with([&](auto& t) {
        auto it = t.find(id);
        if (it == t.end() || it->second.claim != claim) return false;
        t.erase(it);
        return s->channels.with([&](auto& table) {
            return table.try_emplace(id, ChannelEntry{id, std::nullopt, 0, slot, over_bulk, kind}).second;
        });
    });
    if (!still_wanted) {
        {
            std::lock_guard lock(slot->mutex);
            slot->closed = true;
            slot->handler->on_close(CloseCause::local());
        }
        // The id may be a new request's by now; its data line stays.
        if (!link_chan_id_in_use(*s, id)) link_line_remove(*s, id);
        co_return;
    }
    if (s->closing.load()) {
        // The close began after the check above and may have taken the table before this entry.
        if (auto entry = take_entry(*s, id)) link_chan_deliver_close(entry->handler, CloseCause::local());
        link_line_remove(*s, id);
        co_return;
    }
    call_on_open(*slot, context_of(*s, id, kind));
    (void)s->send_records({LinkRecord{k_record_accepted, {id}}});
    s->announce();
}

}  // namespace

void link_open_request(const std::shared_ptr<LinkSession>& s, std::string label, std::uint8_t id, std::uint8_t kind) {
    if (s->open_budget.flooded() || s->closing.load()) return;
    if (!s->open_budget.enter()) return send_chan_ack(s, id, k_refuse_busy);
    ctx::core_spawn(link_accept_channel(s, std::move(label), id, kind));
}

}  // namespace velorn::core::link::session
