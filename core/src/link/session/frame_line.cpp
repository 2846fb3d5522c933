#include "core/src/link/session/frame_line.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::link::session {

FrameLine::FrameLine(LineKind kind, std::uint8_t channel, std::shared_ptr<LineTransport> transport, bool sealed,
                     std::uint8_t nonce_channel, std::shared_ptr<frame::FrameSealer> sealer)
    : m_kind(kind),
      m_channel(channel),
      m_transport(std::move(transport)),
      m_sealed(sealed),
      m_nonce_channel(nonce_channel),
      m_sealer(std::move(sealer)) {}

chan::ChanResult<void> FrameLine::push(Bytes framed) {
    std::optional<ctx::Completer<void>> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return chan::chan_fail(chan::ChanError::closed());
        if (m_queued.load() + framed.size() > k_line_queue_max)
            return chan::chan_fail(chan::ChanError::text("buffer_full"));
        m_queued.fetch_add(framed.size());
        m_queue.push_back(std::move(framed));
        wake.swap(m_waiter);
    }
    if (wake) wake->set();
    return {};
}

chan::ChanResult<bool> FrameLine::claim(std::uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return chan::chan_fail(chan::ChanError::closed());
    if (m_writing || !m_queue.empty()) return false;
    m_writing = true;
    m_writing_since = std::chrono::steady_clock::now();
    m_queued.fetch_add(bytes);
    return true;
}

void FrameLine::written(std::uint64_t bytes) {
    std::optional<ctx::Completer<void>> wake;
    {
        std::lock_guard lock(m_mutex);
        m_writing = false;
        // Frames queued during a claimed write wait for it: the writer goes on now.
        if (!m_queue.empty()) wake.swap(m_waiter);
    }
    m_queued.fetch_sub(bytes);
    if (wake) wake->set();
    m_drained.wake_all();
}

boost::asio::awaitable<std::optional<Bytes>> FrameLine::pop() {
    for (;;) {
        ctx::Pending<void> wait;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) co_return std::nullopt;
            if (!m_queue.empty() && !m_writing) {
                Bytes next = std::move(m_queue.front());
                m_queue.pop_front();
                m_writing = true;
                m_writing_since = std::chrono::steady_clock::now();
                co_return next;
            }
            m_waiter.emplace();
            wait = m_waiter->pending();
        }
        co_await ctx::async_join(wait);
    }
}

std::optional<std::chrono::steady_clock::time_point> FrameLine::writing_since() const {
    std::lock_guard lock(m_mutex);
    if (!m_writing) return std::nullopt;
    return m_writing_since;
}

std::uint64_t FrameLine::buffered() const {
    return m_queued.load() + (m_transport ? m_transport->buffered() : 0);
}

void FrameLine::shut() {
    std::optional<ctx::Completer<void>> wake;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        for (const auto& b : m_queue) dropped += b.size();
        m_queue.clear();
        wake.swap(m_waiter);
    }
    m_queued.fetch_sub(dropped);
    if (wake) wake->set();
    if (m_transport) m_transport->close();
}

bool FrameLine::is_shut() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}  // namespace velorn::core::link::session
