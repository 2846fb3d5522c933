#include "core/src/share/live/ws_feed.hpp"

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::share {

boost::asio::awaitable<bool> WsFeed::put(WsFeedMessage message) {
    for (;;) {
        auto woken = m_changed.wait();
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) co_return false;
            // One message always fits an empty feed, however large.
            if (m_queue.empty() || m_bytes + message.data.size() <= k_ws_feed_bytes_max) {
                m_bytes += message.data.size();
                m_queue.push_back(std::move(message));
                break;
            }
        }
        co_await ctx::async_join(std::move(woken));
    }
    m_changed.wake_all();
    co_return true;
}

boost::asio::awaitable<WsFeed::Put> WsFeed::put_until(WsFeedMessage& message,
                                                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto woken = m_changed.wait();
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) co_return Put::Ended;
            if (m_queue.empty() || m_bytes + message.data.size() <= k_ws_feed_bytes_max) {
                m_bytes += message.data.size();
                m_queue.push_back(std::move(message));
                break;
            }
        }
        if (!co_await ctx::wait_until(std::move(woken), deadline)) co_return Put::Full;
    }
    m_changed.wake_all();
    co_return Put::Queued;
}

boost::asio::awaitable<std::optional<WsFeedMessage>> WsFeed::take() {
    for (;;) {
        auto woken = m_changed.wait();
        std::optional<WsFeedMessage> taken;
        {
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty()) {
                taken = std::move(m_queue.front());
                m_queue.pop_front();
                m_bytes -= taken->data.size();
            } else if (m_ended) {
                co_return std::nullopt;
            }
        }
        if (taken) {
            m_changed.wake_all();
            co_return taken;
        }
        co_await ctx::async_join(std::move(woken));
    }
}

void WsFeed::end() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_changed.wake_all();
}

std::vector<std::uint8_t> p2p_utf8_lossy(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> out;
    out.reserve(in.size());
    const std::uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t b = in[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (b < 0x80) len = 1;
        else if ((b & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((b & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((b & 0xF8) == 0xF0) len = 4, min = 0x10000;
        bool valid = len > 0 && i + len <= in.size();
        std::uint32_t cp = len == 1 ? b : (b & (0x7F >> len));
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((in[i + k] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (in[i + k] & 0x3F);
        }
        if (valid && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            out.insert(out.end(), std::begin(replacement), std::end(replacement));
            ++i;
            // Skip the continuation bytes of the broken sequence as one replacement.
            while (i < in.size() && (in[i] & 0xC0) == 0x80) ++i;
            continue;
        }
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
    }
    return out;
}

}  // namespace velorn::core::share
