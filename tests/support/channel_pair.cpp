#include "tests/support/channel_pair.hpp"

#include <atomic>

namespace velorn::test {

namespace session = core::link::session;
namespace chan = core::link::chan;

class ChannelPair::Line final : public session::ChannelSink {
public:
    explicit Line(std::shared_ptr<session::ChanHandler> target) : m_target(std::move(target)) {
        m_thread = std::thread([this] { run(); });
    }
    ~Line() override { stop(); }

    chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) return chan::chan_fail(chan::ChanError::closed());
            m_queue.push_back({codec, {body.begin(), body.end()}});
            m_buffered += body.size();
        }
        m_wake.notify_all();
        return {};
    }
    std::size_t buffered(std::uint8_t) const override {
        std::lock_guard lock(m_mutex);
        return m_buffered;
    }
    void hold(bool h) {
        {
            std::lock_guard lock(m_mutex);
            m_hold = h;
        }
        m_wake.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_wake.notify_all();
        if (!m_thread.joinable()) return;
        if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
        else m_thread.join();
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

private:
    void run() {
        for (;;) {
            std::pair<std::uint8_t, std::vector<std::uint8_t>> msg;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopped || (!m_hold && !m_queue.empty()); });
                if (m_stopped) return;
                msg = std::move(m_queue.front());
                m_queue.pop_front();
            }
            auto r = m_target->on_message(msg.second, msg.first);
            std::lock_guard lock(m_mutex);
            m_buffered -= msg.second.size();
            if (!r) m_errors.push_back(r.error().to_text());
        }
    }

    std::shared_ptr<session::ChanHandler> m_target;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::uint8_t, std::vector<std::uint8_t>>> m_queue;
    std::size_t m_buffered = 0;
    bool m_stopped = false;
    bool m_hold = false;
    std::vector<std::string> m_errors;
    std::thread m_thread;
};

ChannelPair::ChannelPair(std::shared_ptr<session::ChanHandler> a, std::shared_ptr<session::ChanHandler> b,
                         std::uint8_t channel)
    : m_a(std::move(a)), m_b(std::move(b)), m_channel(channel),
      m_ab(std::make_shared<Line>(m_b)), m_ba(std::make_shared<Line>(m_a)) {}

ChannelPair::~ChannelPair() { close(); }

void ChannelPair::open() {
    session::ChanContext ca;
    ca.sink = m_ab;
    ca.channel = m_channel;
    ca.kind = m_a->kind();
    ca.peer = peer_seen_by_a;
    ca.link = link_of_a;
    session::ChanContext cb;
    cb.sink = m_ba;
    cb.channel = m_channel;
    cb.kind = m_b->kind();
    cb.peer = peer_seen_by_b;
    cb.link = link_of_b;
    m_b->on_open(cb);
    m_a->on_open(ca);
}

void ChannelPair::close() {
    if (m_closed) return;
    m_closed = true;
    m_ab->stop();
    m_ba->stop();
    m_a->on_close(session::CloseCause::local());
    m_b->on_close(session::CloseCause::peer(0));
}

std::shared_ptr<session::ChannelSink> ChannelPair::sink_of_a() const { return m_ab; }
std::shared_ptr<session::ChannelSink> ChannelPair::sink_of_b() const { return m_ba; }

std::vector<std::string> ChannelPair::handler_errors() const {
    auto e = m_ab->errors();
    for (auto& x : m_ba->errors()) e.push_back(x);
    return e;
}

void ChannelPair::hold_b_to_a(bool hold) { m_ba->hold(hold); }

void RecordingEnd::on_open(const session::ChanContext& context) {
    std::lock_guard lock(m_mutex);
    m_sink = context.sink;
    m_channel = context.channel;
}

chan::ChanResult<void> RecordingEnd::on_message(std::span<const std::uint8_t> body, std::uint8_t) {
    {
        std::lock_guard lock(m_mutex);
        m_messages.emplace_back(body.begin(), body.end());
    }
    m_changed.notify_all();
    return {};
}

void RecordingEnd::on_close(const session::CloseCause&) {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_sink.reset();  // the sink reaches the far handler, which may hold this end's sink in turn
    }
    m_changed.notify_all();
}

bool RecordingEnd::wait(const std::function<bool(const std::vector<std::vector<std::uint8_t>>&)>& pred,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_messages); });
}

std::vector<std::vector<std::uint8_t>> RecordingEnd::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

bool RecordingEnd::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void RecordingEnd::send(std::span<const std::uint8_t> body, std::uint8_t codec) {
    std::shared_ptr<session::ChannelSink> sink;
    std::uint8_t channel;
    {
        std::lock_guard lock(m_mutex);
        sink = m_sink;
        channel = m_channel;
    }
    if (sink) (void)sink->send(channel, codec, body);
}

std::function<void(std::string_view, const nlohmann::json&)> EventLog::emitter() {
    return [state = m_state](std::string_view name, const nlohmann::json& payload) {
        {
            std::lock_guard lock(state->mutex);
            auto e = payload;
            e["_event"] = std::string(name);
            state->events.push_back(std::move(e));
        }
        state->changed.notify_all();
    };
}

bool EventLog::wait(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] { return pred(m_state->events); });
}

std::vector<nlohmann::json> EventLog::events() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->events;
}

}  // namespace velorn::test
