// The bound of a WebSocket feed holds however small its messages are, and a close goes into a full feed
// at once, last.

#include "core/src/share/live/ws/feed.hpp"

#include <gtest/gtest.h>

#include "tests/support/core_task.hpp"

namespace velorn::core::share {
namespace ws_feed_test {

using Put = WsFeed::Put;

boost::asio::awaitable<Put> put_now(WsFeed& feed, WsFeedMessage::Kind kind) {
    WsFeedMessage message{kind, {}};
    co_return co_await feed.put_until(message, std::chrono::steady_clock::now());
}

// Empty messages queued until one finds no room, at most `most`.
boost::asio::awaitable<std::size_t> fill(WsFeed& feed, std::size_t most) {
    std::size_t queued = 0;
    while (queued <= most && co_await put_now(feed, WsFeedMessage::Kind::Binary) == Put::Queued) ++queued;
    co_return queued;
}

TEST(ShareWsFeed, EmptyMessagesFillItAndACloseStillGoesInLast) {
    WsFeed feed;
    // Each message costs at least its own keeping: far fewer than this many fit.
    const std::size_t most = k_ws_feed_bytes_max / sizeof(WsFeedMessage) + 1;
    EXPECT_LE(velorn::test::core_task::run(fill(feed, most)), most);

    EXPECT_EQ(velorn::test::core_task::run(put_now(feed, WsFeedMessage::Kind::Close)), Put::Queued);
    EXPECT_EQ(velorn::test::core_task::run(put_now(feed, WsFeedMessage::Kind::Text)), Put::Ended);
}

}  // namespace ws_feed_test
}  // namespace velorn::core::share
