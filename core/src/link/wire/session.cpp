#include "core/src/link/wire/session.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::wire {
namespace {

class WireSink final : public session::ChannelSink {
  public:
    explicit WireSink(std::weak_ptr<WireSession> s) : m_session(std::move(s)) {}
    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        auto s = m_session.lock();
        if (!s) return chan::chan_fail(chan::ChanError::closed());
        return wire_frame_send(*s, channel, codec, body);
    }
    // The control lane's bytes, so a sender can back off before the lane's bound refuses it.
    std::size_t buffered(std::uint8_t) const override {
        auto s = m_session.lock();
        return s ? s->outbox->control_bytes() : 0;
    }

  private:
    std::weak_ptr<WireSession> m_session;
};

class WireLinkHandle final : public session::LinkHandle {
  public:
    explicit WireLinkHandle(std::shared_ptr<WireSession> s) : m_session(std::move(s)) {}
    const session::PeerRecord& peer() const override { return m_session->peer; }
    session::SessionState state() const override {
        return m_session->closed.load() ? session::SessionState::Closed : session::SessionState::Ready;
    }
    noise_tcp::PathCode path() const override { return m_session->link->path(); }
    void close_channel(std::uint8_t channel, std::uint8_t code) override {
        close_channel_as(channel, code, session::CloseCause::local());
    }
    void close_channel_as(std::uint8_t channel, std::uint8_t code, const session::CloseCause& cause) override {
        std::shared_ptr<session::ChanHandler> handler;
        {
            std::lock_guard lock(m_session->mutex);
            auto it = m_session->channels.find(channel);
            if (it == m_session->channels.end()) return;
            handler = std::move(it->second);
            m_session->channels.erase(it);
        }
        (void)wire_send_records(*m_session, {frame::chan_code_record(k_record_closed, channel, code)});
        handler->on_close(cause);
    }
    chan::ChanResult<void> send_records(std::vector<session::LinkRecord> records) override {
        return wire_send_records(*m_session, records);
    }
    std::shared_ptr<media_tx::MediaSender> media_sender() const override { return nullptr; }
    boost::asio::awaitable<chan::ChanResult<session::OpenedChannel>> open_channel(
        std::uint8_t kind, std::string label, std::unique_ptr<session::ChanHandler> handler) override {
        return wire_open_channel(m_session, kind, std::move(label), std::move(handler));
    }
    boost::asio::awaitable<void> close(session::CloseCause cause) override {
        // The peer hears 0x8A (code 0) before anything queued later, then the session ends here.
        (void)wire_send_records(*m_session, {session::LinkRecord{k_record_session_closed, {0}}});
        wire_session_close(*m_session, cause);
        co_return;
    }
    const std::shared_ptr<WireSession>& session() const { return m_session; }

  private:
    std::shared_ptr<WireSession> m_session;
};

// Stops the tasks once the queued messages had their time to leave.
boost::asio::awaitable<void> wire_abort_tasks_later(std::shared_ptr<noise_tcp::FramePipe> link, std::weak_ptr<WireSession> weak,
                                                    std::chrono::milliseconds delay) {
    co_await session::pause_for(delay);
    if (auto s = weak.lock()) s->outbox->drop();
    link->shutdown();
}

}  // namespace

WireSession::~WireSession() {
    outbox->drop();
    if (link) link->shutdown();
}

std::chrono::steady_clock::time_point WireSession::last_frame() const {
    std::lock_guard lock(m_time_mutex);
    return m_last_frame;
}

bool WireSession::add_close_callback(std::function<void()> callback) {
    std::lock_guard lock(mutex);
    if (closed.load()) return false;
    close_callbacks.push_back(std::move(callback));
    return true;
}

std::optional<std::chrono::steady_clock::time_point> WireSession::sending_since() const {
    std::lock_guard lock(m_time_mutex);
    return m_sending_since;
}

void WireSession::set_sending(bool sending) {
    std::lock_guard lock(m_time_mutex);
    if (sending) {
        m_sending_since = std::chrono::steady_clock::now();
    } else {
        m_sending_since.reset();
    }
}

void WireSession::touch() {
    std::lock_guard lock(m_time_mutex);
    m_last_frame = std::chrono::steady_clock::now();
}

std::shared_ptr<session::ChannelSink> wire_channel_sink(const std::shared_ptr<WireSession>& session) {
    return std::make_shared<WireSink>(session);
}

std::shared_ptr<session::LinkHandle> wire_session_start(std::shared_ptr<noise_tcp::FramePipe> link, std::int64_t local_id,
                                                        session::PeerRecord peer, WireAcceptHook hook,
                                                        WireTimings timings) {
    auto s = std::make_shared<WireSession>();
    s->local_id = local_id;
    s->next_channel.store(local_id < peer.device_id ? k_first_channel : k_first_channel + 1);
    s->peer = std::move(peer);
    s->accept_hook = hook ? std::move(hook) : WireAcceptHook(wire_refuse_all_channels);
    s->link = link;
    s->timings = timings;
    auto handle = std::make_shared<WireLinkHandle>(s);
    s->handle = handle;
    ctx::core_spawn(wire_writer_task(link, s));
    ctx::core_spawn(wire_reader_task(link, s));
    ctx::core_spawn(wire_keepalive_task(s));
    return handle;
}

std::shared_ptr<WireSession> wire_session_of(const session::LinkHandle& handle) {
    auto* wire = dynamic_cast<const WireLinkHandle*>(&handle);
    return wire ? wire->session() : nullptr;
}

void wire_session_close(WireSession& s, const session::CloseCause& cause) {
    if (s.closed.exchange(true)) return;
    std::map<std::uint8_t, std::shared_ptr<session::ChanHandler>> channels;
    std::map<std::uint8_t, ctx::Completer<chan::ChanResult<void>>> waiting;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(s.mutex);
        channels.swap(s.channels);
        callbacks.swap(s.close_callbacks);
        waiting.swap(s.pending_open);
        for (auto& [id, withdrawn] : s.pending_accept) withdrawn = true;
    }
    waiting.clear();  // each waiting open ends as closed
    s.outbox->close();
    for (auto& [id, handler] : channels) handler->on_close(cause);
    for (auto& callback : callbacks) callback();
    ctx::core_spawn(wire_abort_tasks_later(s.link, s.weak_from_this(), s.timings.abort_delay));
}

chan::ChanResult<void> wire_frame_send(WireSession& s, std::uint8_t channel, std::uint8_t codec,
                                       std::span<const std::uint8_t> body) {
    switch (s.outbox->push(Lane::Control, frame::frame_build(channel, codec, body))) {
    case Pushed::Queued: return {};
    case Pushed::Full: return chan::chan_fail(chan::ChanError::text("buffer_full"));
    case Pushed::Closed: break;
    }
    return chan::chan_fail(chan::ChanError::closed());
}

chan::ChanResult<void> wire_send_records(WireSession& s, const std::vector<session::LinkRecord>& records) {
    const auto body = frame::link_records_write(records);
    return wire_frame_send(s, frame::k_control_channel, frame::k_codec_records, body);
}

}  // namespace velorn::core::link::wire
