// A serverless session's link: signals and data on one Noise TCP link, the reader's dispatch in order
// and the ends (peer gone, session closed by other means, the runtime stopped).

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/link/lan/session_link.hpp"
#include "core/src/link/noise/keys.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/noise_tcp_pair.hpp"

namespace velorn::core::link::lan {
namespace lan_session_link_test {

using velorn::test::core_task::run;
using velorn::test::core_task::eventually;

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

auto link_pair() { return velorn::test::noise_tcp_pair(); }

struct Session final : LanSessionPort {
    bool closed() const override { return is_closed.load(); }
    asio::awaitable<void> close_transport() override {
        transport_closes.fetch_add(1);
        is_closed.store(true);
        co_return;
    }
    asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) override {
        std::lock_guard lock(mutex);
        signals.push_back(std::move(sig));
        if (refuse.load()) co_return chan::chan_fail(chan::ChanError::text("refused for the test"));
        co_return chan::ChanResult<void>{};
    }
    bool deliver_data(Bytes body) override {
        std::lock_guard lock(mutex);
        data.push_back(std::move(body));
        return true;
    }
    std::size_t signal_count() {
        std::lock_guard lock(mutex);
        return signals.size();
    }
    std::size_t data_count() {
        std::lock_guard lock(mutex);
        return data.size();
    }
    std::atomic<bool> is_closed{false};
    std::atomic<bool> refuse{false};
    std::atomic<int> transport_closes{0};
    std::mutex mutex;
    std::vector<signal::Sig> signals;
    std::vector<Bytes> data;
};

TEST(LanSessionLink, SignalsAndDataTakeTheirWays) {
    auto [near, far] = link_pair();
    auto session = std::make_shared<Session>();
    auto reader = ctx::core_spawn(lan_session_reader(far, session, 50ms));
    auto sender = std::make_unique<LanDataLink>(near);

    // Ignored: empty, unknown type, signal that is no JSON, JSON that is no signal.
    for (const Bytes& junk : {Bytes{}, Bytes{7, 1}, Bytes{0, '{', 'x'}, Bytes{0, '{', '}'}})
        ASSERT_TRUE(run(near->send(junk)));
    // A signal, an empty data body, a 3 MiB one and a short one, each data body whole and in order.
    ASSERT_TRUE(lan_signal_send(near, signal::SigAnswer{"v=0"}));
    ASSERT_TRUE(run(near->send(Bytes{1})));
    const Bytes big(3 * 1024 * 1024, 0x5a);
    ASSERT_TRUE(run(sender->send(big)));
    ASSERT_TRUE(run(sender->send(Bytes{9, 8, 7})));
    ASSERT_TRUE(eventually([&] { return session->data_count() == 3 && session->signal_count() == 1; }));
    EXPECT_EQ(session->data[0], Bytes{});
    EXPECT_EQ(session->data[1], big);
    EXPECT_EQ(session->data[2], (Bytes{9, 8, 7}));
    EXPECT_TRUE(std::holds_alternative<signal::SigAnswer>(session->signals[0]));
    EXPECT_EQ(run(LanDataLink(far).recv()).error(), chan::ChanError::closed()) << "data comes by the reader only";

    // The peer drops the link while the session is open: the session closes (transport).
    sender.reset();
    near.reset();
    (void)reader.join();
    EXPECT_EQ(session->transport_closes.load(), 1);
}

// Many small messages in a burst (several frames per read) and one split over many reads each arrive
// once, whole and in order.
TEST(LanSessionLink, FramesAreCutRightHoweverTheyArrive) {
    auto [near, far] = link_pair();
    auto session = std::make_shared<Session>();
    auto reader = ctx::core_spawn(lan_session_reader(far, session, 50ms));
    LanDataLink sender(near);
    constexpr int k_small = 500;
    auto small = [](int i) { return Bytes(static_cast<std::size_t>(i % 97), static_cast<std::uint8_t>(i)); };
    for (int i = 0; i < k_small; ++i) ASSERT_TRUE(run(sender.send(small(i))));
    Bytes odd(200'003);
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(run(sender.send(odd)));
    ASSERT_TRUE(eventually([&] { return session->data_count() == k_small + 1; })) << session->data_count();
    for (int i = 0; i < k_small; ++i)
        ASSERT_EQ(session->data[static_cast<std::size_t>(i)], small(i)) << i;
    EXPECT_EQ(session->data.back(), odd);
    session->is_closed.store(true);
    (void)reader.join();
}

// The peer sends signal after signal the session refuses: a few lines per minute tell them, and the
// end of the link tells how many more there were.
TEST(LanSessionLink, RefusedSignalsAreLoggedInBursts) {
    velorn::test::capture_log();
    const std::string line = "link lan sinyal: refused for the test";
    const std::string more_prefix = "link lan sinyal: ";
    const std::string more = " sinyal daha reddedildi";
    const std::size_t logged_before = velorn::test::logged_text().size();
    auto [near, far] = link_pair();
    auto session = std::make_shared<Session>();
    session->refuse.store(true);
    auto reader = ctx::core_spawn(lan_session_reader(far, session, 20ms));
    constexpr std::size_t k_signals = 200;
    for (std::size_t i = 0; i < k_signals; ++i) ASSERT_TRUE(lan_signal_send(near, signal::SigAnswer{"v=0"}));
    ASSERT_TRUE(eventually([&] { return session->signal_count() == k_signals; })) << session->signal_count();
    session->is_closed.store(true);
    (void)reader.join();

    const std::string text = velorn::test::logged_text().substr(logged_before);
    const std::size_t lines = velorn::test::count_in(text, line);
    std::size_t told = 0;
    for (std::size_t at = 0; (at = text.find(more_prefix, at)) != std::string::npos; at += more_prefix.size()) {
        const std::size_t digits = at + more_prefix.size();
        std::size_t end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > digits && text.compare(end, more.size(), more) == 0) told += std::stoul(text.substr(digits, end - digits));
    }
    EXPECT_LE(lines, 10u) << "a few lines, not one per signal";
    EXPECT_EQ(lines + told, k_signals) << text;
}

TEST(LanSessionLink, ASessionClosedElsewhereEndsTheReader) {
    auto [near, far] = link_pair();
    auto session = std::make_shared<Session>();
    auto reader = ctx::core_spawn(lan_session_reader(far, session, 20ms));
    ASSERT_TRUE(run(near->send(Bytes(401, 1))));
    ASSERT_TRUE(eventually([&] { return session->data_count() == 1; }));
    EXPECT_EQ(session->data[0].size(), 400u) << "the type byte is not part of the body";

    session->is_closed.store(true);
    (void)reader.join();
    EXPECT_EQ(session->transport_closes.load(), 0);
}

// The link's runtime stops while its reader waits for the next message: the stop does not wait on it,
// the reader ends as cancelled, and the link it held closes with the runtime (the peer sees the
// connection end) instead of staying open with nobody reading.
TEST(LanSessionLink, ALinkWhoseRuntimeStopsClosesWithIt) {
    std::string error;
    auto rt = ctx::Runtime::start({.thread_name = "link-rt", .workers = 1}, &error);
    ASSERT_TRUE(rt) << error;
    auto [near, far] = velorn::test::noise_tcp_pair(rt->handle());
    std::weak_ptr<noise_tcp::NoiseTcpLink> weak_far = far;
    auto session = std::make_shared<Session>();
    auto reader = ctx::spawn_on(rt->handle(), lan_session_reader(std::move(far), session, 1h));
    ASSERT_TRUE(run(near->send(Bytes(40'001, 1))));
    ASSERT_TRUE(eventually([&] { return session->data_count() == 1; }));  // the reader waits for more

    rt.reset();
    auto joined = reader.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ctx::JoinError::Kind::Cancelled);
    EXPECT_TRUE(weak_far.expired());
    EXPECT_EQ(run(near->recv()).error(), chan::ChanError::closed());
    EXPECT_EQ(session->transport_closes.load(), 0);
}

}  // namespace lan_session_link_test
}  // namespace velorn::core::link::lan
