// Channels over the wire session: the frame handler of every received message, opening a channel
// (0x81, the peer's answer within the open wait) and accepting the peer's (the accept hook's answer
// as 0x82, 0x83 or 0x8B + 0x83).

#include "core/src/link/wire/session.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::wire {
namespace {

using session::CloseCause;
using session::LinkRecord;

chan::ChanResult<void> bad(const char* what) { return chan::chan_fail(chan::ChanError::proto(what)); }

std::uint32_t read_u32(std::span<const std::uint8_t> b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

LinkRecord open_record(std::uint8_t id, std::uint8_t kind, const std::string& label) {
    LinkRecord r{k_record_open, {id, kind}};
    frame::put_u32le(r.payload, static_cast<std::uint32_t>(label.size()));
    r.payload.insert(r.payload.end(), label.begin(), label.end());
    return r;
}

LinkRecord cap_notice_record(const std::string& subject_text, const std::string& text) {
    const std::size_t n = std::min<std::size_t>(subject_text.size(), 65'535);
    LinkRecord r{k_record_cap_notice, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}};
    r.payload.insert(r.payload.end(), subject_text.begin(), subject_text.begin() + static_cast<std::ptrdiff_t>(n));
    frame::put_u32le(r.payload, static_cast<std::uint32_t>(text.size()));
    r.payload.insert(r.payload.end(), text.begin(), text.end());
    return r;
}

session::ChanContext context_for(const std::shared_ptr<WireSession>& s, std::uint8_t id, std::uint8_t kind) {
    session::ChanContext c;
    c.peer = s->peer;
    c.sink = wire_channel_sink(s);
    c.channel = id;
    c.kind = kind;
    c.link = s->handle;
    return c;
}

// The peer's ids have its parity (odd on the device with the smaller id... the other way round) and
// start at 16; an id still in use here is refused.
bool peer_id_ok(const WireSession& s, std::uint8_t id) {
    const std::uint8_t own_parity = s.local_id < s.peer.device_id ? 0 : 1;
    return id >= k_first_channel && (id & 1) != own_parity;
}

chan::ChanResult<void> on_open_request(const std::shared_ptr<WireSession>& s, const LinkRecord& r) {
    if (r.payload.size() < 6) return bad("rec");
    const std::uint8_t id = r.payload[0];
    const std::uint8_t kind = r.payload[1];
    const std::uint32_t len = read_u32(std::span(r.payload).subspan(2, 4));
    if (len != r.payload.size() - 6) return bad("rec");
    std::string label(r.payload.begin() + 6, r.payload.end());
    bool fresh = peer_id_ok(*s, id);
    if (fresh) {
        std::lock_guard lock(s->mutex);
        fresh = !s->channels.contains(id) && !s->pending_accept.contains(id);
        if (fresh) s->pending_accept[id] = false;
    }
    if (!fresh) return wire_send_records(*s, {frame::chan_code_record(k_record_refused, id, 4)});
    ctx::core_spawn(wire_accept_task(s, id, kind, std::move(label)));
    return {};
}

void complete_open(WireSession& s, std::uint8_t id, chan::ChanResult<void> answer) {
    std::optional<ctx::Completer<chan::ChanResult<void>>> waiter;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.pending_open.find(id);
        if (it == s.pending_open.end()) return;
        waiter.emplace(std::move(it->second));
        s.pending_open.erase(it);
    }
    waiter->set(std::move(answer));
}

// The peer's close of an id: its channel ends, and so does this side's open of it still waiting for
// an answer (refused with the code), so an accept coming after the close opens nothing.
void on_closed_record(WireSession& s, std::uint8_t id, std::uint8_t code) {
    std::shared_ptr<session::ChanHandler> handler;
    std::optional<ctx::Completer<chan::ChanResult<void>>> waiter;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.pending_accept.find(id); it != s.pending_accept.end()) it->second = true;
        if (auto it = s.channels.find(id); it != s.channels.end()) {
            handler = std::move(it->second);
            s.channels.erase(it);
        }
        if (auto it = s.pending_open.find(id); it != s.pending_open.end()) {
            waiter.emplace(std::move(it->second));
            s.pending_open.erase(it);
        }
    }
    if (handler) handler->on_close(CloseCause::peer(code));
    if (waiter) waiter->set(chan::chan_fail(chan::ChanError::rejected(code)));
}

}  // namespace

boost::asio::awaitable<WireAnswer> wire_refuse_all_channels(std::uint8_t, std::string) { co_return WireRefuse{4}; }

chan::ChanResult<void> wire_frame_handler(const std::shared_ptr<WireSession>& s, std::span<const std::uint8_t> message) {
    auto view = frame::frame_parse(message);
    if (!view) return bad("frame");
    if (view->channel != frame::k_control_channel) {
        std::shared_ptr<session::ChanHandler> handler;
        {
            std::lock_guard lock(s->mutex);
            auto it = s->channels.find(view->channel);
            if (it != s->channels.end()) handler = it->second;
        }
        if (!handler) return {};
        auto handled = handler->on_message(view->body, view->codec);
        if (!handled) {
            // A handler that fails ends its channel on both sides (code 9, as over other links).
            bool present = false;
            {
                std::lock_guard lock(s->mutex);
                present = s->channels.erase(view->channel) == 1;
            }
            if (present) {
                (void)wire_send_records(*s, {frame::chan_code_record(k_record_closed, view->channel, 9)});
                handler->on_close(CloseCause::local());
            }
        }
        return handled;
    }
    if (view->codec != frame::k_codec_records) return bad("ctl_codec");
    auto records = frame::link_record_read(view->body);
    if (!records) return chan::chan_fail(records.error());
    for (const auto& r : *records) {
        switch (r.kind) {
        case k_record_open:
            if (auto done = on_open_request(s, r); !done && done.error().kind == chan::ChanError::Kind::Proto) return done;
            break;
        case k_record_accepted:
            if (r.payload.empty()) return bad("rec");
            complete_open(*s, r.payload[0], {});
            break;
        case k_record_refused:
            if (r.payload.size() < 2) return bad("rec");
            complete_open(*s, r.payload[0], chan::chan_fail(chan::ChanError::rejected(r.payload[1])));
            break;
        case k_record_closed:
            if (r.payload.size() < 2) return bad("rec");
            on_closed_record(*s, r.payload[0], r.payload[1]);
            break;
        case k_record_session_closed:
            wire_session_close(*s, CloseCause::peer(r.payload.empty() ? 0 : r.payload[0]));
            return {};
        default:
            break;  // pings (their arrival is the sign of life), notices and others
        }
    }
    return {};
}

boost::asio::awaitable<chan::ChanResult<session::OpenedChannel>> wire_open_channel(
    std::shared_ptr<WireSession> s, std::uint8_t kind, std::string label, std::unique_ptr<session::ChanHandler> handler) {
    if (s->closed.load()) co_return chan::chan_fail(chan::ChanError::closed());
    // The next id of this side's parity from 16 that no channel or open holds, even after the counter
    // wrapped; 120 ids of one parity exist.
    std::optional<std::uint8_t> id;
    ctx::Completer<chan::ChanResult<void>> waiter;
    auto answered = waiter.pending();
    for (int tries = 0; tries < 128 && !id; ++tries) {
        const std::uint8_t candidate = s->next_channel.fetch_add(2);
        if (candidate < k_first_channel) continue;
        std::lock_guard lock(s->mutex);
        if (s->channels.contains(candidate) || s->pending_open.contains(candidate)) continue;
        s->pending_open.insert_or_assign(candidate, std::move(waiter));
        id = candidate;
    }
    if (!id) co_return chan::chan_fail(chan::ChanError::text("chan_ids_exhausted"));

    std::shared_ptr<session::ChanHandler> shared(std::move(handler));
    shared->on_open(context_for(s, *id, kind));
    {
        std::lock_guard lock(s->mutex);
        s->channels.insert_or_assign(*id, shared);
    }
    if (auto sent = wire_send_records(*s, {open_record(*id, kind, label)}); !sent) {
        std::lock_guard lock(s->mutex);
        s->pending_open.erase(*id);
        s->channels.erase(*id);
        co_return chan::chan_fail(sent.error());
    }

    chan::ChanResult<void> outcome = chan::chan_fail(chan::ChanError::closed());
    {
        auto answer = co_await session::wait_answer(answered, s->timings.open_wait);
        if (!answer) {
            {
                std::lock_guard lock(s->mutex);
                s->pending_open.erase(*id);
            }
            (void)wire_send_records(*s, {frame::chan_code_record(k_record_closed, *id, 2)});
            outcome = chan::chan_fail(chan::ChanError::timeout());
        } else if (*answer) {
            outcome = std::move(**answer);
        }
    }
    if (outcome) co_return session::OpenedChannel{*id, wire_channel_sink(s)};

    const auto error = outcome.error();
    bool present = false;
    {
        std::lock_guard lock(s->mutex);
        auto it = s->channels.find(*id);
        present = it != s->channels.end() && it->second == shared;
        if (present) s->channels.erase(it);
    }
    if (present)
        shared->on_close(error.kind == chan::ChanError::Kind::Rejected ? CloseCause::peer(error.code) : CloseCause::transport());
    co_return chan::chan_fail(error);
}

boost::asio::awaitable<void> wire_accept_task(std::weak_ptr<WireSession> weak, std::uint8_t id, std::uint8_t kind,
                                              std::string label) {
    WireAcceptHook hook;
    {
        auto s = weak.lock();
        if (!s) co_return;
        hook = s->accept_hook;
    }
    auto asking = hook(kind, std::move(label));
    WireAnswer answer = co_await std::move(asking);
    auto s = weak.lock();
    auto* accepted = std::get_if<WireAccept>(&answer);
    if (!s) {
        if (accepted && accepted->handler) accepted->handler->on_close(CloseCause::transport());
        co_return;
    }
    bool withdrawn = true;
    {
        std::lock_guard lock(s->mutex);
        auto it = s->pending_accept.find(id);
        if (it != s->pending_accept.end()) {
            withdrawn = it->second;
            s->pending_accept.erase(it);
        }
    }
    if (withdrawn || s->closed.load()) {
        if (accepted && accepted->handler)
            accepted->handler->on_close(s->closed.load() ? CloseCause::transport() : CloseCause::peer(0));
        co_return;
    }
    if (accepted) {
        if (!accepted->handler) {
            (void)wire_send_records(*s, {frame::chan_code_record(k_record_refused, id, 4)});
            co_return;
        }
        std::shared_ptr<session::ChanHandler> shared(std::move(accepted->handler));
        shared->on_open(context_for(s, id, kind));
        {
            std::lock_guard lock(s->mutex);
            s->channels.insert_or_assign(id, shared);
        }
        (void)wire_send_records(*s, {LinkRecord{k_record_accepted, {id}}});
    } else if (auto* refused = std::get_if<WireRefuse>(&answer)) {
        (void)wire_send_records(*s, {frame::chan_code_record(k_record_refused, id, refused->code)});
    } else {
        const auto& unavailable = std::get<WireUnavailable>(answer);
        std::vector<std::uint8_t> written;
        written.reserve(128);
        caps_registry::cap_to_json_core(unavailable.cap, written);
        const std::string json(written.begin(), written.end());
        (void)wire_send_records(*s, {cap_notice_record("chan:" + std::to_string(id), json),
                                     frame::chan_code_record(k_record_refused, id, 4)});
    }
}

}  // namespace velorn::core::link::wire
