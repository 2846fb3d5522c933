#include "core/src/link/tunnel/stream_mux.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise_tcp/message_buffers.hpp"

namespace velorn::core::link::tunnel {
namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Marks the stream ended here and tells its reader; the caller has taken it out of the table.
void end_locally(MuxStream& stream, std::uint8_t code) {
    stream.closed.store(true);
    stream.recv_queue.push(StreamReset{code});
    stream.recv_queue.close();
    stream.window_signal.wake_all();
}

Bytes u32_bytes(std::uint32_t v) {
    Bytes out;
    put_u32(out, v);
    return out;
}

// The extra room granted with the stream's first WINDOW, when there is any.
void send_grant(StreamMux& mux, const MuxStream& stream) {
    const std::uint32_t extra = stream.recv_limit.load() - k_stream_window;
    if (extra > 0) mux.send_control(stream.id(), MuxControl{.credit = extra});
}

chan::ChanResult<void> send_via(const MuxSender& sender, MuxKind kind, std::uint32_t id,
                                std::span<const std::uint8_t> payload) {
    // The header apart from the payload: the sink joins them while framing, one copy of the payload.
    const std::array<std::uint8_t, 5> header = {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(id),
                                                 static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
                                                 static_cast<std::uint8_t>(id >> 24)};
    return sender.sink->send_parts(sender.channel, k_mux_codec, header, payload);
}

// Sends the frames of `control` in order, taking each one sent out of it.
chan::ChanResult<void> send_control_frames(const MuxSender& sender, std::uint32_t id, MuxControl& control) {
    if (control.credit > 0) {
        if (auto sent = send_via(sender, MuxKind::Window, id, u32_bytes(control.credit)); !sent) return sent;
        control.credit = 0;
    }
    if (control.fin) {
        if (auto sent = send_via(sender, MuxKind::Fin, id, {}); !sent) return sent;
        control.fin = false;
    }
    if (control.reset) {
        const std::uint8_t code = *control.reset;
        if (auto sent = send_via(sender, MuxKind::Reset, id, std::span(&code, 1)); !sent) return sent;
        control.reset.reset();
    }
    return {};
}

bool line_gone(const chan::ChanError& error) { return error.kind == chan::ChanError::Kind::Closed; }

boost::asio::awaitable<void> flush_later(std::weak_ptr<StreamMux> weak) {
    if (auto mux = weak.lock()) mux->flush_owed();
    co_return;
}

}  // namespace

Bytes mux_frame(MuxKind kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(5 + payload.size());
    out.push_back(static_cast<std::uint8_t>(kind));
    put_u32(out, id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void MuxStream::set_outlet(std::shared_ptr<StreamOutlet> outlet) {
    std::lock_guard lock(m_down_mutex);
    m_outlet = std::move(outlet);
}

void MuxStream::data_written(std::size_t items) {
    std::lock_guard lock(m_down_mutex);
    m_data_pending -= std::min(items, m_data_pending);
}

StreamMux::StreamMux(std::uint8_t parity, std::shared_ptr<GrantPool> pool)
    : m_parity(parity), m_next_id(2u - parity), m_pool(pool ? std::move(pool) : std::make_shared<GrantPool>()) {}

void StreamMux::give_back_locked(std::uint32_t extra) {
    std::lock_guard lock(m_pool->mutex);
    m_pool->left += extra;
}

std::optional<MuxSender> StreamMux::sender() const {
    std::lock_guard lock(m_mutex);
    return m_sender;
}

void StreamMux::set_sender(MuxSender sender) {
    std::lock_guard lock(m_mutex);
    m_sender = std::move(sender);
}

std::size_t StreamMux::stream_count() const {
    std::lock_guard lock(m_mutex);
    return m_streams.size();
}

std::shared_ptr<MuxStream> StreamMux::find(std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second;
}

void StreamMux::send_control(std::uint32_t id, MuxControl control) {
    auto sender = this->sender();
    if (closed.load() || !sender || !sender->sink) return;
    {
        std::lock_guard lock(m_owed_mutex);
        if (m_owed.empty() && !m_drain_armed) {
            auto sent = send_control_frames(*sender, id, control);
            if (sent || line_gone(sent.error())) return;
        }
        auto it = m_owed.find(id);
        if (it == m_owed.end()) {
            if (m_owed.size() >= k_max_owed) return;
            it = m_owed.emplace(id, MuxControl{}).first;
        }
        auto& owed = it->second;
        owed.credit = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(owed.credit) + control.credit,
                                                                          UINT32_MAX));
        owed.fin = owed.fin || control.fin;
        if (!owed.reset) owed.reset = control.reset;
    }
    flush_owed();
}

std::size_t StreamMux::owed_streams() const {
    std::lock_guard lock(m_owed_mutex);
    return m_owed.size();
}

void StreamMux::flush_owed() {
    auto sender = this->sender();
    if (!sender || !sender->sink) return;
    // Taken before the sends: a drain while they are refused is not missed.
    auto drained = sender->sink->drained(sender->channel);
    bool arm = false;
    {
        std::lock_guard lock(m_owed_mutex);
        if (m_drain_armed) return;
        while (!m_owed.empty()) {
            auto it = m_owed.begin();
            auto sent = closed.load() ? chan::chan_fail(chan::ChanError::closed())
                                      : send_control_frames(*sender, it->first, it->second);
            if (sent) {
                m_owed.erase(it);
                continue;
            }
            if (line_gone(sent.error())) {
                m_owed.clear();
                return;
            }
            // Without a drain signal the next control frame tries again.
            if (!drained) return;
            m_drain_armed = arm = true;
            break;
        }
    }
    if (arm) arm_drain(std::move(*drained));
}

void StreamMux::arm_drain(ctx::Pending<void> drained) {
    drained.on_ready([weak = weak_from_this()](const ctx::Joined<void>& done) {
        auto mux = weak.lock();
        if (!mux) return;
        {
            std::lock_guard lock(mux->m_owed_mutex);
            mux->m_drain_armed = false;
        }
        // A drain comes from the line's writer, outside any lock. A line dropped (its wait
        // cancelled) may go under a session lock: the next route is tried from a task of its own.
        if (done) {
            mux->flush_owed();
        } else {
            ctx::core_spawn(flush_later(weak));
        }
    });
}

void StreamMux::remove(std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    m_streams.erase(id);
    if (auto it = m_granted.find(id); it != m_granted.end()) {
        give_back_locked(it->second);
        m_granted.erase(it);
    }
}

std::shared_ptr<MuxStream> StreamMux::add_stream_locked(std::uint32_t id) {
    auto stream = std::make_shared<MuxStream>(id, weak_from_this());
    std::uint32_t extra = 0;
    {
        std::lock_guard lock(m_pool->mutex);
        extra = static_cast<std::uint32_t>(std::min<std::uint64_t>(k_stream_window_max - k_stream_window, m_pool->left));
        m_pool->left -= extra;
    }
    if (extra > 0) {
        m_granted.emplace(id, extra);
        stream->recv_limit.store(k_stream_window + extra);
        stream->recv_window.store(k_stream_window + extra);
    }
    m_streams.emplace(id, stream);
    return stream;
}

std::shared_ptr<StreamMux> stream_mux_new(std::uint8_t parity, std::shared_ptr<GrantPool> pool) {
    auto mux = std::make_shared<StreamMux>(static_cast<std::uint8_t>(parity & 1), std::move(pool));
    // The dialing side takes no streams, even before its channel is open: the peer's OPENs are reset.
    if (mux->parity() == 1) mux->accept_queue.close();
    return mux;
}

bool stream_mux_has_sender(const StreamMux& mux) { return mux.sender().has_value(); }

void stream_mux_attach(StreamMux& mux, std::shared_ptr<session::ChannelSink> sink, std::uint8_t channel,
                       std::weak_ptr<session::LinkHandle> link) {
    mux.set_sender(MuxSender{std::move(sink), channel, std::move(link)});
}

chan::ChanResult<void> stream_mux_send_frame(StreamMux& mux, MuxKind kind, std::uint32_t id,
                                             std::span<const std::uint8_t> payload) {
    if (mux.closed.load()) return chan::chan_fail(chan::ChanError::closed());
    auto sender = mux.sender();
    if (!sender || !sender->sink) return chan::chan_fail(chan::ChanError::closed());
    return send_via(*sender, kind, id, payload);
}

boost::asio::awaitable<chan::ChanResult<void>> stream_mux_send_data(StreamMux& mux, std::uint32_t id, Bytes frame,
                                                                   bool now) {
    if (frame.size() < k_data_head) co_return chan::chan_fail(chan::ChanError::proto("stream_short"));
    if (mux.closed.load()) co_return chan::chan_fail(chan::ChanError::closed());
    auto sender = mux.sender();
    if (!sender || !sender->sink) co_return chan::chan_fail(chan::ChanError::closed());
    const std::array<std::uint8_t, k_data_head> head = {
        sender->channel, k_mux_codec, static_cast<std::uint8_t>(MuxKind::Data), static_cast<std::uint8_t>(id),
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
    std::copy(head.begin(), head.end(), frame.begin());
    if (!now) co_return sender->sink->send_framed(sender->channel, std::move(frame));
    auto sending = sender->sink->send_framed_now(sender->channel, std::move(frame));
    co_return co_await std::move(sending);
}

chan::ChanResult<std::shared_ptr<MuxStream>> stream_mux_open(StreamMux& mux, std::span<const std::uint8_t> metadata) {
    if (metadata.size() > k_max_open_meta) return chan::chan_fail(chan::ChanError::too_large());
    std::shared_ptr<MuxStream> stream;
    {
        std::lock_guard lock(mux.m_mutex);
        if (mux.closed.load() || !mux.m_sender) return chan::chan_fail(chan::ChanError::closed());
        if (mux.m_streams.size() >= k_max_streams) return chan::chan_fail(chan::ChanError::text("too_many_streams"));
        // Skip ids still in use after the counter wrapped, or still owed a frame.
        std::lock_guard owed_lock(mux.m_owed_mutex);
        std::uint32_t id = mux.m_next_id;
        while (id == 0 || mux.m_streams.contains(id) || mux.m_owed.contains(id)) id += 2;
        mux.m_next_id = id + 2;
        stream = mux.add_stream_locked(id);
    }
    if (auto sent = stream_mux_send_frame(mux, MuxKind::Open, stream->id(), metadata); !sent) {
        mux.remove(stream->id());
        stream->closed.store(true);
        return chan::chan_fail(sent.error());
    }
    send_grant(mux, *stream);
    return stream;
}

// One frame from the peer, with (when `owned` is set) the buffer `body` lies in, from `body_at` on.
struct MuxDelivery {
    static chan::ChanResult<void> deliver(StreamMux& mux, std::span<const std::uint8_t> body, Bytes* owned,
                                          std::size_t body_at);
    // DATA within the window: written to the stream's outlet at once when nothing waits before it,
    // else (and whatever the outlet did not take) queued. `owned` as in deliver, the payload from `at`.
    static void data(MuxStream& stream, std::span<const std::uint8_t> payload, Bytes* owned, std::size_t at);
    static bool keeps_buffer(std::size_t payload, std::size_t capacity);
    // Queues a copy of `bytes` (under the stream's down lock).
    static void queue_copy(MuxStream& stream, std::span<const std::uint8_t> bytes);
    static constexpr std::size_t k_gather_room = noise_tcp::k_pooled_min;
};

// A received buffer queues as it is only when its payload is large and fills at least half of it: a
// peer sending many small DATA frames, or frames in oversized buffers, to a stream whose reader
// stalls would otherwise hold far more memory than the window it was granted.
bool MuxDelivery::keeps_buffer(std::size_t payload, std::size_t capacity) {
    return payload >= k_gather_room / 2 && payload * 2 >= capacity;
}

void MuxDelivery::queue_copy(MuxStream& stream, std::span<const std::uint8_t> bytes) {
    // Into the spare room of the last queued buffer first, the rest into a new gathering buffer: every
    // queued buffer but the last is then at least half full.
    const std::size_t joined = stream.recv_queue.join_back([&](StreamItem& back) -> std::size_t {
        auto* data = std::get_if<StreamData>(&back);
        if (!data) return 0;
        const std::size_t n = std::min(data->buffer.capacity() - data->buffer.size(), bytes.size());
        data->buffer.insert(data->buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    });
    const auto rest = bytes.subspan(joined);
    if (rest.empty()) return;
    Bytes buffer = noise_tcp::message_buffer_take(std::max(rest.size(), k_gather_room));
    buffer.assign(rest.begin(), rest.end());
    ++stream.m_data_pending;
    stream.recv_queue.push(StreamData{std::move(buffer), 0});
}

void MuxDelivery::data(MuxStream& stream, std::span<const std::uint8_t> payload, Bytes* owned, std::size_t at) {
    std::size_t done = 0;
    {
        std::lock_guard lock(stream.m_down_mutex);
        // A frame shorter than the most a DATA holds left a sender whose socket was empty (interactive
        // traffic): it goes out at once. Full frames come in a run: the pump writes them in batches on
        // its strand while this thread reads on.
        if (stream.m_outlet && stream.m_data_pending == 0 && payload.size() < k_max_data)
            done = stream.m_outlet->write_now(payload);
        const auto rest = payload.subspan(done);
        if (!rest.empty() && owned && keeps_buffer(rest.size(), owned->capacity())) {
            ++stream.m_data_pending;
            stream.recv_queue.push(StreamData{std::move(*owned), at + done});
        } else if (!rest.empty()) {
            queue_copy(stream, rest);
        }
    }
    if (owned && !owned->empty()) noise_tcp::message_buffer_give(std::move(*owned));  // for reuse
    if (done > 0) stream_consumed(stream, static_cast<std::uint32_t>(done));
}

chan::ChanResult<void> stream_mux_deliver(StreamMux& mux, std::span<const std::uint8_t> body) {
    return MuxDelivery::deliver(mux, body, nullptr, 0);
}

chan::ChanResult<void> stream_mux_deliver_frame(StreamMux& mux, Bytes framed, std::size_t body_at) {
    if (framed.size() < body_at) return chan::chan_fail(chan::ChanError::proto("stream_short"));
    const auto body = std::span<const std::uint8_t>(framed).subspan(body_at);
    return MuxDelivery::deliver(mux, body, &framed, body_at);
}

chan::ChanResult<void> MuxDelivery::deliver(StreamMux& mux, std::span<const std::uint8_t> body, Bytes* owned,
                                            std::size_t body_at) {
    if (body.size() < 5) return chan::chan_fail(chan::ChanError::proto("stream_short"));
    const std::uint8_t kind = body[0];
    const std::uint32_t id = read_u32(body.subspan(1, 4));
    const auto payload = body.subspan(5);
    if (mux.closed.load()) return {};

    // A stream reset by this side may still get the peer's frames that crossed the RESET: dropped.
    switch (static_cast<MuxKind>(kind)) {
    case MuxKind::Open: {
        if (id == 0 || (id & 1u) == (mux.parity() & 1u)) return chan::chan_fail(chan::ChanError::proto("stream_id"));
        std::optional<std::uint8_t> refuse;
        std::shared_ptr<MuxStream> stream;
        {
            std::lock_guard lock(mux.m_mutex);
            if (mux.m_streams.contains(id)) return chan::chan_fail(chan::ChanError::proto("stream_dup"));
            if (payload.size() > k_max_open_meta) {
                refuse = k_reset_proto;
            } else if (mux.accept_queue.closed()) {
                refuse = k_reset_no_accept;
            } else if (mux.m_streams.size() >= k_max_streams || mux.accept_queue.size() >= k_max_streams) {
                refuse = k_reset_busy;
            } else {
                stream = mux.add_stream_locked(id);
            }
        }
        if (refuse) {
            mux.send_control(id, MuxControl{.reset = *refuse});
            return {};
        }
        if (!mux.accept_queue.push(stream)) {
            mux.remove(id);
            mux.send_control(id, MuxControl{.reset = k_reset_no_accept});
            return {};
        }
        send_grant(mux, *stream);
        return {};
    }
    case MuxKind::Data: {
        auto stream = mux.find(id);
        if (!stream) return {};
        const std::uint32_t window = stream->recv_window.load();
        if (payload.size() > k_max_data || payload.size() > window || stream->fin_received.load()) {
            tunnel_stream_reset(*stream, k_reset_proto);
            return {};
        }
        if (payload.empty()) return {};
        stream->recv_window.fetch_sub(static_cast<std::uint32_t>(payload.size()));
        data(*stream, payload, owned, body_at + 5);
        return {};
    }
    case MuxKind::Fin: {
        auto stream = mux.find(id);
        if (!stream || stream->fin_received.exchange(true)) return {};
        stream->recv_queue.push(StreamEnd{});
        stream->recv_queue.close();
        if (stream->fin_sent.load()) {
            mux.remove(id);
            stream->closed.store(true);
            stream->window_signal.wake_all();
        }
        return {};
    }
    case MuxKind::Reset: {
        if (payload.empty()) return chan::chan_fail(chan::ChanError::proto("stream_short"));
        {
            // The peer ended the stream itself: what this side still owed it is moot.
            std::lock_guard lock(mux.m_owed_mutex);
            mux.m_owed.erase(id);
        }
        auto stream = mux.find(id);
        if (!stream) return {};
        mux.remove(id);
        if (stream->closed.exchange(true)) return {};
        stream->fin_received.store(true);
        end_locally(*stream, payload[0]);
        return {};
    }
    case MuxKind::Window: {
        if (payload.size() < 4) return chan::chan_fail(chan::ChanError::proto("stream_short"));
        auto stream = mux.find(id);
        if (!stream) return {};
        const std::uint64_t credit = read_u32(payload);
        // Credit beyond the largest window a peer may grant is capped, never wrapped.
        std::uint32_t cur = stream->send_window.load();
        for (;;) {
            const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(cur + credit, k_stream_window_max));
            if (stream->send_window.compare_exchange_weak(cur, next)) break;
        }
        stream->window_signal.wake_all();
        return {};
    }
    }
    return chan::chan_fail(chan::ChanError::proto("stream_kind"));
}

void stream_mux_close_all(StreamMux& mux, std::uint8_t code) {
    std::map<std::uint32_t, std::shared_ptr<MuxStream>> streams;
    {
        std::lock_guard lock(mux.m_mutex);
        if (mux.closed.exchange(true)) return;
        streams.swap(mux.m_streams);
        // The room of its streams goes back to the pool the mux may share with others.
        for (const auto& [id, extra] : mux.m_granted) mux.give_back_locked(extra);
        mux.m_granted.clear();
        std::lock_guard owed_lock(mux.m_owed_mutex);
        mux.m_owed.clear();
    }
    for (auto& [id, stream] : streams) {
        if (!stream->closed.exchange(true)) end_locally(*stream, code);
    }
    mux.accept_queue.close();
    mux.closed_signal.wake_all();
}

void stream_fin(MuxStream& stream) {
    if (stream.closed.load() || stream.fin_sent.exchange(true)) return;
    auto mux = stream.mux();
    if (!mux) return;
    mux->send_control(stream.id(), MuxControl{.fin = true});
    if (stream.fin_received.load()) {
        mux->remove(stream.id());
        stream.closed.store(true);
        stream.window_signal.wake_all();
    }
}

std::uint32_t stream_credit_step(std::uint32_t limit) { return std::min(limit / 8, k_stream_window / 2); }

void stream_consumed(MuxStream& stream, std::uint32_t n) {
    stream.recv_window.fetch_add(n);
    const std::uint32_t due = stream.credit_due.fetch_add(n) + n;
    if (due < stream_credit_step(stream.recv_limit.load())) return;
    const std::uint32_t owed = stream.credit_due.exchange(0);
    if (owed == 0) return;
    if (auto mux = stream.mux()) mux->send_control(stream.id(), MuxControl{.credit = owed});
}

void tunnel_stream_reset(MuxStream& stream, std::uint8_t code) {
    if (stream.closed.exchange(true)) return;
    if (auto mux = stream.mux()) {
        mux->send_control(stream.id(), MuxControl{.reset = code});
        mux->remove(stream.id());
    }
    end_locally(stream, code);
}

}  // namespace velorn::core::link::tunnel
