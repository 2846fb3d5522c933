#pragma once
// The viewer's messages for one forwarded WebSocket, from the channel's reader to the writer toward
// the site. Bounded in bytes (each message costs its bytes and its own keeping): the reader waits for
// room while the site is slow to take them. A feed with a budget counts what it holds there too. A
// close always goes in, at once, and nothing after it.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/async_wait.hpp"

namespace velorn::core::share {

class HeldBytes;

inline constexpr std::uint64_t k_ws_feed_bytes_max = 4 * 1024 * 1024;

struct WsFeedMessage {
    // Error: a failure text, on the viewing side's answer-body feeds.
    enum class Kind { Binary, Text, Close, Error } kind = Kind::Binary;
    std::vector<std::uint8_t> data;
};

class WsFeed {
  public:
    WsFeed() = default;
    // What the feed holds is counted in `budget` too, until taken out or the feed goes; the waits
    // for its room end on `clock`.
    WsFeed(std::shared_ptr<HeldBytes> budget, const Clock& clock) : m_budget(std::move(budget)), m_clock(&clock) {}
    WsFeed(const WsFeed&) = delete;
    WsFeed& operator=(const WsFeed&) = delete;
    ~WsFeed();

    // Queues `message`, waiting while the feed holds k_ws_feed_bytes_max (and its budget has no room
    // for it); false once it ended or took a close.
    boost::asio::awaitable<bool> put(WsFeedMessage message);
    // As put, waiting at most until `deadline`: Full leaves `message` with the caller.
    enum class Put { Queued, Ended, Full };
    boost::asio::awaitable<Put> put_until(WsFeedMessage& message,
                                          std::chrono::steady_clock::time_point deadline);
    // As put, but waiting for the budget's room only until `room_deadline`: Full leaves `message`
    // with the caller. The feed's own room is waited for as long as it takes.
    boost::asio::awaitable<Put> put_counted(WsFeedMessage& message,
                                            std::chrono::steady_clock::time_point room_deadline);
    // The next message; nullopt once the feed ended and nothing is left.
    boost::asio::awaitable<std::optional<WsFeedMessage>> take();
    // No more messages go in; a waiting put or take returns.
    void end();

  private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    boost::asio::awaitable<Put> queue(WsFeedMessage& message, Deadline feed_deadline, Deadline room_deadline);

    const std::shared_ptr<HeldBytes> m_budget;
    const Clock* const m_clock = &SystemClock::instance();
    std::mutex m_mutex;
    std::deque<WsFeedMessage> m_queue;  // m_mutex
    std::uint64_t m_bytes = 0;          // m_mutex; the costs of the queued messages
    bool m_ended = false;               // m_mutex
    bool m_closed = false;              // m_mutex; a close went in
    ctx::WakeSignal m_changed;
};

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::vector<std::uint8_t> p2p_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace velorn::core::share
