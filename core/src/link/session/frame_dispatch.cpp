#include "core/src/link/session/frame_dispatch.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <optional>
#include <string_view>

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/frame/desc_body.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/negotiation.hpp"

namespace velorn::core::link::session {
namespace {

constexpr log::Target k_log{"velorn_core::link::session"};

// Reads the fields of one record payload front to back; a short payload reads as failed.
class Fields {
  public:
    explicit Fields(std::span<const std::uint8_t> p) : m_p(p) {}
    bool ok() const { return m_ok; }
    std::uint8_t u8() {
        if (!need(1)) return 0;
        return m_p[m_at++];
    }
    std::uint16_t u16() {
        if (!need(2)) return 0;
        std::uint16_t v = static_cast<std::uint16_t>(m_p[m_at] | (m_p[m_at + 1] << 8));
        m_at += 2;
        return v;
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | m_p[m_at + static_cast<std::size_t>(i)];
        m_at += 4;
        return v;
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!need(n)) return {};
        auto out = m_p.subspan(m_at, n);
        m_at += n;
        return out;
    }

  private:
    bool need(std::size_t n) {
        if (!m_ok || m_p.size() - m_at < n) {
            m_ok = false;
            return false;
        }
        return true;
    }
    std::span<const std::uint8_t> m_p;
    std::size_t m_at = 0;
    bool m_ok = true;
};

std::string as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// "chan:" + 0..255 in decimal (leading zeros and one leading "+" allowed).
std::optional<std::uint8_t> channel_scope(std::string_view scope) {
    constexpr std::string_view prefix = "chan:";
    if (!scope.starts_with(prefix)) return std::nullopt;
    auto digits = scope.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Takes the id's open out of the table; none when there was none.
std::optional<PendingOpen> take_open(LinkSession& s, std::uint8_t id) {
    return s.pending_opens.with([&](auto& table) -> std::optional<PendingOpen> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        PendingOpen open = std::move(it->second);
        table.erase(it);
        return open;
    });
}

// Counts the body out of `desc_bodies` however its handling ends. `turn` is its place on the
// description lock, taken as it came: an answer handled before the offer sent ahead of it would
// leave this side stable for that stale offer, which it would then answer.
boost::asio::awaitable<void> desc_handle_counted(std::shared_ptr<LinkSession> s, Bytes body,
                                                 ctx::Pending<void> turn) {
    struct Leave {
        LinkSession& s;
        ~Leave() { s.desc_bodies.fetch_sub(1); }
    } leave{*s};
    (void)co_await ctx::async_join(std::move(turn));
    ctx::AsyncMutexGuard held(s->descriptions);
    co_await link_desc_handle(s, std::move(body));
}

void on_desc_part(const std::shared_ptr<LinkSession>& s, std::uint8_t index, std::uint8_t count,
                  std::span<const std::uint8_t> data) {
    std::optional<Bytes> body;
    bool overflow = false;
    s->desc_buffer.with([&](Bytes& buffer) {
        if (index == 0) buffer.clear();
        if (count == 0 || count > frame::k_desc_parts_max ||
            buffer.size() + data.size() > frame::k_desc_deflated_max) {
            buffer.clear();
            overflow = true;
            return;
        }
        buffer.insert(buffer.end(), data.begin(), data.end());
        if (index + 1 == count) body = std::exchange(buffer, Bytes{});
    });
    if (overflow) {
        k_log.warn("link {}: yeniden müzakere gövdesi sınırı aştı (parça {}/{})", s->peer_id, index, count);
        (void)link_desc_send(*s, "reject", "too_large");
        return;
    }
    if (!body) return;
    // A peer has one exchange under way at a time: more bodies at once than a few are a flood, each
    // of which would hold its decoded body (up to 4 MiB) while the peer connection works on it.
    if (s->desc_bodies.fetch_add(1) >= k_desc_bodies_max) {
        s->desc_bodies.fetch_sub(1);
        (void)link_desc_send(*s, "reject", "busy");
        return;
    }
    auto turn = s->descriptions.lock();
    ctx::core_spawn(desc_handle_counted(s, std::move(*body), std::move(turn)));
}

// The ping is answered once the frame is done (`pong`): one answer a frame, to its last ping.
void on_keepalive(LinkSession& s, std::uint32_t ping, std::uint32_t echo, std::optional<std::uint32_t>& pong) {
    if (ping != 0) pong = ping;
    if (echo == 0) return;
    const auto now = s.clock.now();
    s.keepalive_history.with([&](auto& history) {
        while (!history.empty()) {
            auto sent = history.front();
            history.pop_front();
            if (sent.seq != echo) continue;
            const auto elapsed = now > sent.at ? now - sent.at : std::chrono::steady_clock::duration::zero();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            s.rtt->store(ms == 0 ? 1 : static_cast<std::uint32_t>(std::min<long long>(ms, UINT32_MAX)));
            return;
        }
    });
}

void on_fail_report(LinkSession& s, std::string scope, std::string detail) {
    if (auto id = channel_scope(scope)) {
        auto cap = read_cap_json(detail);
        if (!cap) return;
        s.pending_opens.with([&](auto& t) {
            if (auto it = t.find(*id); it != t.end()) it->second.refusal = std::move(*cap);
        });
        return;
    }
    switch (s.fail_reports.take(s.clock.now())) {
        case ReportBudget::Taken::Yes: break;
        case ReportBudget::Taken::FirstDropped:
            k_log.warn("link {}: karşı tarafın hata bildirimleri sınırı aştı; fazlası atılıyor", s.peer_id);
            return;
        case ReportBudget::Taken::Dropped: return;
    }
    std::optional<std::uint8_t> key;
    for (std::size_t i = 0; i < caps_registry::k_cap_key_names.size(); ++i)
        if (caps_registry::k_cap_key_names[i] == scope) key = static_cast<std::uint8_t>(i);
    auto cap = key ? read_cap_json(detail) : std::nullopt;
    if (!key || !cap) {
        k_log.info("link {}: karşı tarafta başarısız: {}", s.peer_id, scope);
        return;
    }
    emit_link_fail(s.fail_sink.get(), *key, s.peer_id, true, *cap);
}

// Acts on one control record; false for one too short for its kind (nothing done).
bool act_on(const std::shared_ptr<LinkSession>& s, const LinkRecord& record, std::optional<std::uint32_t>& pong) {
    Fields f(record.payload);
    switch (record.kind) {
        case k_record_open: {
            const auto id = f.u8();
            const auto kind = f.u8();
            const auto label = f.bytes(f.u32());
            if (!f.ok()) break;
            link_open_request(s, as_text(label), id, kind);
            return true;
        }
        case k_record_accepted: {
            const auto id = f.u8();
            if (!f.ok()) break;
            if (auto open = take_open(*s, id)) open->answer.set(chan::ChanResult<void>{});
            return true;
        }
        case frame::k_record_refused: {
            const auto id = f.u8();
            const auto code = f.u8();
            if (!f.ok()) break;
            auto open = take_open(*s, id);
            if (!open) return true;
            open->answer.set(chan::chan_fail(open->refusal ? chan::ChanError::cap(cap_reason_code(*open->refusal))
                                                           : chan::ChanError::rejected(code)));
            return true;
        }
        case frame::k_record_closed: {
            const auto id = f.u8();
            const auto code = f.u8();
            if (!f.ok()) break;
            s->incoming_opens.with([&](auto& t) { t.erase(id); });
            auto entry = s->channels.with([&](auto& table) -> std::optional<ChannelEntry> {
                auto it = table.find(id);
                if (it == table.end()) return std::nullopt;
                ChannelEntry e = std::move(it->second);
                table.erase(it);
                return e;
            });
            if (entry) {
                link_chan_deliver_close(entry->handler, CloseCause::peer(code));
                s->announce();
            }
            link_line_remove(*s, id);
            return true;
        }
        case frame::k_record_desc_part: {
            const auto index = f.u8();
            const auto count = f.u8();
            const auto data = f.bytes(f.u32());
            if (!f.ok()) break;
            on_desc_part(s, index, count, data);
            return true;
        }
        case k_record_keepalive: {
            const auto ping = f.u32();
            const auto echo = f.u32();
            if (!f.ok()) break;
            on_keepalive(*s, ping, echo, pong);
            return true;
        }
        case k_record_session_close: {
            const auto code = f.u8();
            if (!f.ok()) break;
            if (!s->peer_closed.exchange(true)) ctx::core_spawn(link_peer_closed(s, code));
            return true;
        }
        case k_record_fail_report: {
            auto scope = as_text(f.bytes(f.u16()));
            auto detail = as_text(f.bytes(f.u32()));
            if (!f.ok()) break;
            on_fail_report(*s, std::move(scope), std::move(detail));
            return true;
        }
        default:
            link_notify_control_listeners(s->peer_id, record);
            return true;
    }
    return false;
}

}  // namespace

namespace {

// A frame, given as bytes or (with `owned` set to them) as its buffer, which then goes to the channel's
// handler whole.
chan::ChanResult<void> dispatch(const std::shared_ptr<LinkSession>& session, std::span<const std::uint8_t> framed,
                                Bytes* owned, LineKind line_kind, std::uint8_t line_channel) {
    if (framed.size() < 2) return chan::chan_fail(chan::ChanError::proto("short_frame"));
    const std::uint8_t channel = framed[0];
    const std::uint8_t codec = framed[1];
    if (codec > frame::k_codec_max) return chan::chan_fail(chan::ChanError::proto("codec"));
    if (line_kind == LineKind::Bulk && channel <= 2) return chan::chan_fail(chan::ChanError::proto("sealed_on_bulk"));
    if (line_kind == LineKind::DataChannel && channel != line_channel)
        return chan::chan_fail(chan::ChanError::proto("chan_mismatch"));

    session->bytes_received.fetch_add(framed.size());
    session->last_received.set(session->clock.now());
    if (session->peer_closed.load()) return {};  // the peer said it closes: what follows is not acted on
    const auto body = framed.subspan(2);

    if (channel != frame::k_control_channel) {
        auto slot = session->channels.with([&](const auto& table) -> std::shared_ptr<HandlerSlot> {
            auto it = table.find(channel);
            return it == table.end() ? nullptr : it->second.handler;
        });
        if (!slot) return {};
        chan::ChanResult<void> handled;
        {
            std::lock_guard lock(slot->mutex);
            if (slot->closed || slot->poisoned || !slot->handler) return {};
            slot->in_call.store(true);
            try {
                handled = owned ? slot->handler->on_frame(std::move(*owned)) : slot->handler->on_message(body, codec);
            } catch (const std::exception& e) {
                slot->poisoned = true;
                handled = chan::chan_fail(chan::ChanError::text(e.what()));
            }
            slot->in_call.store(false);
        }
        if (!handled) {
            k_log.warn("link kanal {}: {}", channel, handled.error().to_text());
            link_chan_close(*session, channel, 9, CloseCause::local());
        }
        return {};
    }

    if (codec != frame::k_codec_records) return chan::chan_fail(chan::ChanError::proto("ctl_codec"));
    session->control_seen.store(true);
    session->control_frame.wake_all();
    auto records = frame::link_record_read(body);
    if (!records) return chan::chan_fail(records.error());
    // Records too short for their kind: one line for the frame, however many it held.
    std::size_t short_records = 0;
    std::uint8_t first_short = 0;
    std::optional<std::uint32_t> pong;
    for (const auto& r : *records) {
        const bool acted = act_on(session, r, pong);
        if (session->peer_closed.load()) break;  // records after the peer's close record are not its word
        if (acted) continue;
        if (short_records++ == 0) first_short = r.kind;
    }
    if (pong && !session->peer_closed.load()) {
        Bytes payload;
        frame::put_u32le(payload, 0);
        frame::put_u32le(payload, *pong);
        (void)session->send_records({LinkRecord{k_record_keepalive, std::move(payload)}});
    }
    if (short_records == 1) k_log.info("link {}: kısa kayıt 0x{:02x}", session->peer_id, first_short);
    if (short_records > 1)
        k_log.info("link {}: {} kısa kayıt (ilki 0x{:02x})", session->peer_id, short_records, first_short);
    return {};
}

}  // namespace

chan::ChanResult<void> link_frame_dispatch(const std::shared_ptr<LinkSession>& session,
                                           std::span<const std::uint8_t> framed, LineKind line_kind,
                                           std::uint8_t line_channel) {
    return dispatch(session, framed, nullptr, line_kind, line_channel);
}

chan::ChanResult<void> link_frame_dispatch(const std::shared_ptr<LinkSession>& session, Bytes&& framed,
                                           LineKind line_kind, std::uint8_t line_channel) {
    return dispatch(session, framed, &framed, line_kind, line_channel);
}

}  // namespace velorn::core::link::session
