#include "core/src/link/session/channel_table.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/post.hpp>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/noise_tcp/message_buffers.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::session {
namespace {

constexpr log::Target k_log{"velorn_core::link::session"};
constexpr int k_alloc_tries = 120;

class SessionSink final : public ChannelSink {
  public:
    explicit SessionSink(std::weak_ptr<LinkSession> session) : m_session(std::move(session)) {}

    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec,
                                std::span<const std::uint8_t> body) override {
        auto s = m_session.lock();
        if (!s) return chan::chan_fail(chan::ChanError::closed());
        return link_sink_send(*s, channel, codec, body);
    }
    chan::ChanResult<void> send_parts(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> head,
                                      std::span<const std::uint8_t> rest) override {
        auto s = m_session.lock();
        if (!s) return chan::chan_fail(chan::ChanError::closed());
        return link_sink_send(*s, channel, codec, head, rest);
    }
    chan::ChanResult<void> send_framed(std::uint8_t channel, Bytes framed) override {
        auto s = m_session.lock();
        if (!s) return chan::chan_fail(chan::ChanError::closed());
        return link_sink_send_framed(*s, channel, std::move(framed));
    }
    boost::asio::awaitable<chan::ChanResult<void>> send_framed_now(std::uint8_t channel, Bytes framed) override {
        auto s = m_session.lock();
        if (!s) co_return chan::chan_fail(chan::ChanError::closed());
        auto sending = link_sink_send_framed_now(std::move(s), channel, std::move(framed));
        co_return co_await std::move(sending);
    }
    std::size_t buffered(std::uint8_t channel) const override {
        auto s = m_session.lock();
        return s ? static_cast<std::size_t>(link_sink_buffered(*s, channel)) : 0;
    }
    std::optional<ctx::Pending<void>> drained(std::uint8_t channel) const override {
        auto s = m_session.lock();
        return s ? link_sink_drained(*s, channel) : std::nullopt;
    }

  private:
    std::weak_ptr<LinkSession> m_session;
};

// The line a frame of `channel` takes, as link_frame_send chooses it; none when there is none.
std::shared_ptr<FrameLine> route(LinkSession& session, std::uint8_t channel, bool over_bulk) {
    return session.relay_line.with([&](const std::shared_ptr<FrameLine>& relay) -> std::shared_ptr<FrameLine> {
        if (relay) return relay;
        if (over_bulk) return session.bulk_line.get();
        return session.lines.with([&](const auto& table) -> std::shared_ptr<FrameLine> {
            auto it = table.find(channel);
            return it == table.end() ? nullptr : it->second;
        });
    });
}

// Calls on_close under the handler's lock unless it was called before.
void call_on_close(HandlerSlot& slot, const CloseCause& cause) {
    if (slot.closed || slot.poisoned || !slot.handler) return;
    slot.closed = true;
    try {
        slot.handler->on_close(cause);
    } catch (const std::exception& e) {
        slot.poisoned = true;
        k_log.warn("link kanal: on_close: {}", e.what());
    }
}

// Ends the id's open that still waits for the peer with "closed"; nothing when it has none.
void end_unanswered_open(LinkSession& session, std::uint8_t channel) {
    auto open = session.pending_opens.with([&](auto& table) -> std::optional<PendingOpen> {
        auto it = table.find(channel);
        if (it == table.end()) return std::nullopt;
        PendingOpen taken = std::move(it->second);
        table.erase(it);
        return taken;
    });
    if (open) open->answer.set(chan::chan_fail(chan::ChanError::closed()));
}

}  // namespace

boost::asio::awaitable<chan::ChanResult<void>> ChannelSink::send_framed_now(std::uint8_t channel, Bytes framed) {
    co_return send_framed(channel, std::move(framed));
}

std::optional<std::uint8_t> chan_fixed_id(std::uint8_t kind) {
    switch (static_cast<ChanKind>(kind)) {
        case ChanKind::Input: return 1;
        case ChanKind::Clip: return 2;
        case ChanKind::Cursor: return 3;
        case ChanKind::Fs: return 4;
        case ChanKind::UsbIp: return 5;
        default: return std::nullopt;
    }
}

std::string_view chan_kind_name(std::uint8_t kind) {
    if (kind < k_chan_kind_first || kind > k_chan_kind_last) return "";
    return audit::chan_kind_name(kind);
}

bool link_chan_id_in_use(LinkSession& session, std::uint8_t id) {
    if (session.channels.with([&](const auto& t) { return t.contains(id); })) return true;
    if (session.pending_opens.with([&](const auto& t) { return t.contains(id); })) return true;
    return session.incoming_opens.with([&](const auto& t) { return t.contains(id); });
}

chan::ChanResult<std::uint8_t> link_chan_alloc_id(LinkSession& session, std::uint8_t kind) {
    const bool smaller = session.local_id < session.peer_id;
    if (auto fixed = chan_fixed_id(kind); smaller && fixed && !link_chan_id_in_use(session, *fixed) &&
                                          (session.fixed_ids_unmade.load() & (1u << *fixed)) == 0)
        return *fixed;
    return link_chan_alloc_counter_id(session);
}

chan::ChanResult<std::uint8_t> link_chan_alloc_counter_id(LinkSession& session) {
    const bool smaller = session.local_id < session.peer_id;
    for (int i = 0; i < k_alloc_tries; ++i) {
        const std::uint8_t b = session.next_channel_id.with([&](std::uint8_t& next) {
            const std::uint8_t taken = next;
            next = taken < 254 ? static_cast<std::uint8_t>(taken + 2) : (smaller ? 16 : 17);
            return taken;
        });
        if (!link_chan_id_in_use(session, b)) return b;
    }
    return chan::chan_fail(chan::ChanError::text("chan_ids_exhausted"));
}

std::optional<std::uint8_t> chan_fixed_kind(std::uint8_t channel) {
    for (std::uint8_t kind = k_chan_kind_first; kind <= k_chan_kind_last; ++kind)
        if (chan_fixed_id(kind) == channel) return kind;
    return std::nullopt;
}

ctx::RuntimeHandle link_reader_runtime(const LinkSession& session, std::uint8_t kind) {
    if (!session.context) return {};
    auto service = session.context->service(kind);
    return service ? service->reader_runtime() : ctx::RuntimeHandle{};
}

std::shared_ptr<FrameLine> link_chan_new(const std::shared_ptr<LinkSession>& session, LineKind kind,
                                         std::uint8_t channel, std::shared_ptr<LineTransport> transport,
                                         bool sealed, std::uint8_t nonce_channel, ctx::RuntimeHandle reader) {
    auto sealer = sealed ? session->sealer.get() : nullptr;
    auto line = std::make_shared<FrameLine>(kind, channel, std::move(transport), sealed, nonce_channel, sealer);
    if (sealed && !sealer) {
        // Never clear text on a line meant to be sealed.
        k_log.error("link {}: mühürsüz hat (kanal {}) açılmadı", session->peer_id, channel);
        line->shut();
        ctx::core_spawn(link_session_close(session, CloseCause::failed(protocol_failure_cap("no_sealer"))));
        return line;
    }
    std::weak_ptr<LinkSession> weak = session;
    ctx::core_spawn(link_line_writer(weak, line));
    if (reader.valid()) {
        ctx::spawn_on(reader, link_line_reader(weak, line));
    } else {
        ctx::core_spawn(link_line_reader(weak, line));
    }
    return line;
}

std::shared_ptr<FrameLine> link_chan_new_fed(const std::shared_ptr<LinkSession>& session, LineKind kind,
                                             std::uint8_t channel, std::shared_ptr<LineTransport> transport) {
    auto line = std::make_shared<FrameLine>(kind, channel, std::move(transport), false, 0, nullptr);
    ctx::core_spawn(link_line_writer(session, line));
    return line;
}

void link_line_insert(LinkSession& session, std::uint8_t channel, std::shared_ptr<FrameLine> line) {
    auto old = session.lines.with([&](auto& table) { return std::exchange(table[channel], std::move(line)); });
    if (old) old->shut();
}

void link_relay_install(LinkSession& session, std::shared_ptr<FrameLine> line) {
    auto old = session.relay_line.with([&](auto& slot) { return std::exchange(slot, std::move(line)); });
    if (old) old->shut();
}

void link_attach_bulk_line(LinkSession& session, std::shared_ptr<FrameLine> line) {
    auto old = session.bulk_line.with([&](auto& slot) { return std::exchange(slot, std::move(line)); });
    if (old) old->shut();
    session.set_path(static_cast<std::uint8_t>(noise_tcp::PathCode::Bulk));
}

namespace {

// The line of a framed buffer of a channel past its pending queue; "closed" without one, "too_large"
// for a sealed line.
chan::ChanResult<std::shared_ptr<FrameLine>> frame_line_for(LinkSession& session, std::uint8_t channel, bool over_bulk,
                                                            const Bytes& framed) {
    auto line = route(session, channel, over_bulk);
    if (!line) return chan::chan_fail(chan::ChanError::closed());
    if (line->sealed() && framed.size() > frame::k_seal_max) return chan::chan_fail(chan::ChanError::too_large());
    return line;
}

chan::ChanResult<void> push_counted(LinkSession& session, FrameLine& line, Bytes framed) {
    const auto size = framed.size();
    if (auto pushed = line.push(std::move(framed)); !pushed) return pushed;
    session.bytes_sent.fetch_add(size);
    return {};
}

// Where a framed buffer of a channel goes: into the pending channel's queue (taken; none), onto a line
// (`over_bulk` says which), or a failure.
chan::ChanResult<std::optional<bool>> sink_route(LinkSession& session, std::uint8_t channel, Bytes& framed) {
    if (session.closing.load()) return chan::chan_fail(chan::ChanError::closed());
    if (framed.size() < 2 || framed[0] != channel) return chan::chan_fail(chan::ChanError::proto("frame_short"));
    if (channel == frame::k_control_channel) return std::optional<bool>(false);
    const std::size_t body_size = framed.size() - 2;
    bool over_bulk = false;
    enum class Route { Missing, Queued, TooLarge, Full, Line };
    const Route r = session.channels.with([&](auto& table) {
        auto it = table.find(channel);
        if (it == table.end()) return Route::Missing;
        auto& entry = it->second;
        if (entry.pending) {
            if (body_size >= 65'518 && channel < 3) return Route::TooLarge;
            if (entry.pending_bytes + framed.size() > k_pending_queue_max) return Route::Full;
            entry.pending_bytes += framed.size();
            entry.pending->push_back(std::move(framed));
            return Route::Queued;
        }
        over_bulk = entry.over_bulk;
        return Route::Line;
    });
    switch (r) {
        case Route::Missing: return chan::chan_fail(chan::ChanError::closed());
        case Route::Queued: return std::optional<bool>();
        case Route::TooLarge: return chan::chan_fail(chan::ChanError::too_large());
        case Route::Full: return chan::chan_fail(chan::ChanError::text("buffer_full"));
        case Route::Line: break;
    }
    return std::optional<bool>(over_bulk);
}

}  // namespace

chan::ChanResult<void> link_chan_flush_pending(LinkSession& session, std::uint8_t channel, bool over_bulk) {
    for (;;) {
        std::deque<Bytes> queued;
        const bool present = session.channels.with([&](auto& t) {
            auto it = t.find(channel);
            if (it == t.end()) return false;
            auto& entry = it->second;
            if (entry.pending && !entry.pending->empty()) {
                queued.swap(*entry.pending);
            } else {
                entry.pending.reset();
            }
            entry.pending_bytes = 0;
            return true;
        });
        if (!present) return chan::chan_fail(chan::ChanError::closed());
        if (queued.empty()) return {};
        for (auto& framed : queued)
            if (auto sent = link_frame_send(session, channel, over_bulk, std::move(framed)); !sent) return sent;
    }
}

chan::ChanResult<void> link_frame_send(LinkSession& session, std::uint8_t channel, bool over_bulk, Bytes framed) {
    auto line = frame_line_for(session, channel, over_bulk, framed);
    if (!line) return chan::chan_fail(line.error());
    return push_counted(session, **line, std::move(framed));
}

chan::ChanResult<void> link_sink_send(LinkSession& session, std::uint8_t channel, std::uint8_t codec,
                                      std::span<const std::uint8_t> body) {
    return link_sink_send(session, channel, codec, body, {});
}

chan::ChanResult<void> link_sink_send(LinkSession& session, std::uint8_t channel, std::uint8_t codec,
                                      std::span<const std::uint8_t> head, std::span<const std::uint8_t> rest) {
    if (session.closing.load()) return chan::chan_fail(chan::ChanError::closed());
    // [channel][codec][head][rest], as frame_build makes it from the joined body; a large frame's buffer
    // comes from the pool the transports hand theirs back to.
    Bytes framed = noise_tcp::message_buffer_take(2 + head.size() + rest.size());
    framed.clear();
    framed.push_back(channel);
    framed.push_back(codec);
    framed.insert(framed.end(), head.begin(), head.end());
    framed.insert(framed.end(), rest.begin(), rest.end());
    return link_sink_send_framed(session, channel, std::move(framed));
}

chan::ChanResult<void> link_sink_send_framed(LinkSession& session, std::uint8_t channel, Bytes framed) {
    auto routed = sink_route(session, channel, framed);
    if (!routed) return chan::chan_fail(routed.error());
    if (!*routed) return {};
    return link_frame_send(session, channel, **routed, std::move(framed));
}

boost::asio::awaitable<chan::ChanResult<void>> link_sink_send_framed_now(std::shared_ptr<LinkSession> session,
                                                                         std::uint8_t channel, Bytes framed) {
    auto routed = sink_route(*session, channel, framed);
    if (!routed) co_return chan::chan_fail(routed.error());
    if (!*routed) co_return chan::ChanResult<void>{};
    auto line = frame_line_for(*session, channel, **routed, framed);
    if (!line) co_return chan::chan_fail(line.error());
    auto claimed = (*line)->claim(framed.size());
    if (!claimed) co_return chan::chan_fail(claimed.error());
    if (!*claimed) co_return push_counted(*session, **line, std::move(framed));
    session->bytes_sent.fetch_add(framed.size());
    std::weak_ptr<LinkSession> weak = session;
    session.reset();  // the write holds the session only weakly, as the writer does
    auto writing = link_line_write_claimed(std::move(weak), std::move(*line), std::move(framed));
    co_return co_await std::move(writing);
}

std::optional<ctx::Pending<void>> link_sink_drained(LinkSession& session, std::uint8_t channel) {
    bool over_bulk = false;
    session.channels.with([&](const auto& table) {
        auto it = table.find(channel);
        if (it != table.end()) over_bulk = it->second.over_bulk;
    });
    auto line = route(session, channel, over_bulk);
    if (!line) return std::nullopt;
    return line->drained();
}

std::uint64_t link_sink_buffered(LinkSession& session, std::uint8_t channel) {
    std::uint64_t pending = 0;
    bool over_bulk = false;
    session.channels.with([&](const auto& table) {
        auto it = table.find(channel);
        if (it == table.end()) return;
        over_bulk = it->second.over_bulk;
        if (it->second.pending) pending = it->second.pending_bytes;
    });
    auto line = route(session, channel, over_bulk);
    return pending + (line ? line->buffered() : 0);
}

void link_chan_deliver_close(const std::shared_ptr<HandlerSlot>& slot, CloseCause cause) {
    if (!slot) return;
    if (!slot->in_call.load()) {
        std::lock_guard lock(slot->mutex);
        call_on_close(*slot, cause);
        return;
    }
    // The handler is busy (perhaps the caller runs inside it): tell it later, in order.
    auto rt = ctx::spawn_runtime();
    boost::asio::post(rt.io(), [slot, cause = std::move(cause)] {
        std::lock_guard lock(slot->mutex);
        call_on_close(*slot, cause);
    });
}

void link_chan_close(LinkSession& session, std::uint8_t channel, std::uint8_t code, CloseCause cause) {
    auto entry = session.channels.with([&](auto& table) -> std::optional<ChannelEntry> {
        auto it = table.find(channel);
        if (it == table.end()) return std::nullopt;
        ChannelEntry e = std::move(it->second);
        table.erase(it);
        return e;
    });
    if (entry) link_chan_deliver_close(entry->handler, std::move(cause));
    (void)session.send_records({frame::chan_code_record(frame::k_record_closed, channel, code)});
    link_line_remove(session, channel);
    // A channel of this side's still waiting for the peer's answer: the peer gives up an accept whose
    // channel was closed and answers nothing, so its open ends here, and the id is free for the next
    // one once its line is gone. Only an open whose channel is in the table: before that the id is
    // merely reserved while its line is made, and no handler has heard of it.
    if (entry) end_unanswered_open(session, channel);
    session.announce();
}

std::shared_ptr<FrameLine> link_line_take(LinkSession& session, std::uint8_t channel) {
    return session.lines.with([&](auto& table) -> std::shared_ptr<FrameLine> {
        auto it = table.find(channel);
        if (it == table.end()) return nullptr;
        auto l = std::move(it->second);
        table.erase(it);
        return l;
    });
}

void link_line_remove(LinkSession& session, std::uint8_t channel) {
    if (channel <= 2) return;
    if (auto line = link_line_take(session, channel)) line->shut();
}

void link_bulk_detach(LinkSession& session) {
    auto line = session.bulk_line.take();
    if (!line) return;
    line->shut();
    std::vector<std::uint8_t> ids;
    session.channels.with([&](const auto& table) {
        for (const auto& [id, entry] : table)
            if (entry.over_bulk) ids.push_back(id);
    });
    for (auto id : ids) link_chan_close(session, id, 9, CloseCause::transport());
    if (session.path_known.load() && session.path_byte->load() == static_cast<std::uint8_t>(noise_tcp::PathCode::Bulk))
        session.path_byte->store(static_cast<std::uint8_t>(noise_tcp::PathCode::Host));
    session.announce();
}

std::shared_ptr<ChannelSink> make_session_sink(const std::shared_ptr<LinkSession>& session) {
    return std::make_shared<SessionSink>(session);
}

}  // namespace velorn::core::link::session
