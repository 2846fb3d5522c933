#include "core/src/link/wire/outbox.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::link::wire {

Pushed WireOutbox::push(Lane lane, Bytes message) {
    std::optional<ctx::Completer<void>> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return Pushed::Closed;
        auto& q = m_lanes[static_cast<int>(lane)];
        switch (lane) {
        case Lane::Control:
            if (m_control_bytes + message.size() > k_control_limit) return Pushed::Full;
            m_control_bytes += message.size();
            break;
        case Lane::Audio:
            if (q.size() >= k_audio_limit) return Pushed::Full;
            break;
        case Lane::Video:
            if (q.size() >= k_video_limit) return Pushed::Full;
            break;
        }
        q.push_back(std::move(message));
        wake.swap(m_waiter);
    }
    if (wake) wake->set();
    return Pushed::Queued;
}

boost::asio::awaitable<std::optional<Bytes>> WireOutbox::pop() {
    for (;;) {
        ctx::Pending<void> woken;
        {
            std::lock_guard lock(m_mutex);
            for (int lane = 0; lane < 3; ++lane) {
                auto& q = m_lanes[lane];
                if (q.empty()) continue;
                std::optional<Bytes> message(std::move(q.front()));
                q.pop_front();
                if (lane == 0) m_control_bytes -= message->size();
                co_return message;
            }
            if (m_closed) co_return std::nullopt;
            if (!m_waiter) m_waiter.emplace();
            woken = m_waiter->pending();
        }
        co_await ctx::async_join(woken);
    }
}

void WireOutbox::close() {
    std::optional<ctx::Completer<void>> wake;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        wake.swap(m_waiter);
    }
    if (wake) wake->set();
}

void WireOutbox::drop() {
    {
        std::lock_guard lock(m_mutex);
        for (auto& q : m_lanes) q.clear();
        m_control_bytes = 0;
    }
    close();
}

std::size_t WireOutbox::control_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_control_bytes;
}

}  // namespace velorn::core::link::wire
