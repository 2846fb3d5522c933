#include "core/src/share/live/ws/feed.hpp"

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/held_bytes.hpp"

namespace velorn::core::share {

namespace {

// What a queued message holds: its bytes and its own keeping (many empty ones cost memory too).
std::uint64_t cost_of(const WsFeedMessage& message) { return sizeof(WsFeedMessage) + message.data.size(); }

// Completes when either completes.
ctx::Pending<void> either(ctx::Pending<void> a, ctx::Pending<void> b) {
    auto done = std::make_shared<std::mutex>();
    auto completer = std::make_shared<std::optional<ctx::Completer<void>>>(std::in_place);
    auto pending = (**completer).pending();
    auto complete = [done, completer](const ctx::Joined<void>&) {
        std::lock_guard lock(*done);
        if (*completer) std::exchange(*completer, std::nullopt)->set();
    };
    a.on_ready(complete);
    b.on_ready(complete);
    return pending;
}

}  // namespace

WsFeed::~WsFeed() {
    if (m_budget) m_budget->give(m_bytes);
}

boost::asio::awaitable<bool> WsFeed::put(WsFeedMessage message) {
    co_return co_await queue(message, std::nullopt, std::nullopt) == Put::Queued;
}

boost::asio::awaitable<WsFeed::Put> WsFeed::put_until(WsFeedMessage& message,
                                                      std::chrono::steady_clock::time_point deadline) {
    return queue(message, deadline, deadline);
}

boost::asio::awaitable<WsFeed::Put> WsFeed::put_counted(WsFeedMessage& message,
                                                        std::chrono::steady_clock::time_point room_deadline) {
    return queue(message, std::nullopt, room_deadline);
}

boost::asio::awaitable<WsFeed::Put> WsFeed::queue(WsFeedMessage& message, Deadline feed_deadline,
                                                  Deadline room_deadline) {
    const bool close = message.kind == WsFeedMessage::Kind::Close;
    const std::uint64_t cost = close ? 0 : cost_of(message);
    for (;;) {
        auto woken = m_changed.wait();
        std::optional<ctx::Pending<void>> given;
        if (m_budget) given = m_budget->next_give();
        bool room_short = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended || m_closed) co_return Put::Ended;
            // One message always fits an empty feed, however large; a close costs nothing.
            if (close || m_queue.empty() || m_bytes + cost <= k_ws_feed_bytes_max) {
                if (!m_budget || m_budget->take(cost)) {
                    m_bytes += cost;
                    m_closed = close;
                    m_queue.push_back(std::move(message));
                    break;
                }
                room_short = true;
            }
        }
        // Room comes back with a take from this feed or a give to the budget; the end wakes the feed.
        auto wait = room_short ? either(std::move(woken), std::move(*given)) : std::move(woken);
        const Deadline& deadline = room_short ? room_deadline : feed_deadline;
        if (!deadline) {
            co_await ctx::async_join(std::move(wait));
        } else if (!co_await ctx::wait_until(std::move(wait), *m_clock, *deadline)) {
            co_return Put::Full;
        }
    }
    m_changed.wake_all();
    co_return Put::Queued;
}

boost::asio::awaitable<std::optional<WsFeedMessage>> WsFeed::take() {
    for (;;) {
        auto woken = m_changed.wait();
        std::optional<WsFeedMessage> taken;
        std::uint64_t cost = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty()) {
                taken = std::move(m_queue.front());
                m_queue.pop_front();
                cost = taken->kind == WsFeedMessage::Kind::Close ? 0 : cost_of(*taken);
                m_bytes -= cost;
            } else if (m_ended) {
                co_return std::nullopt;
            }
        }
        if (taken) {
            if (m_budget) m_budget->give(cost);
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
