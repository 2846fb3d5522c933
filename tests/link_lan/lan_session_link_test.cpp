// A serverless session's link: signals and data on one Noise TCP link, the reader's dispatch, the
// bounded data queue and the ends (peer gone, session closed by other means).

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/link/lan/lan_session_link.hpp"
#include "core/src/link/noise/keys.hpp"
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
        co_return chan::ChanResult<void>{};
    }
    std::size_t signal_count() {
        std::lock_guard lock(mutex);
        return signals.size();
    }
    std::atomic<bool> is_closed{false};
    std::atomic<int> transport_closes{0};
    std::mutex mutex;
    std::vector<signal::Sig> signals;
};

TEST(LanSessionLink, SignalsAndDataTakeTheirWays) {
    auto [near, far] = link_pair();
    auto session = std::make_shared<Session>();
    auto queue = std::make_shared<LanDataQueue>();
    auto reader = ctx::core_spawn(lan_session_reader(far, session, queue, 50ms));
    LanDataLink data(far, queue);
    auto sender = std::make_unique<LanDataLink>(near, std::make_shared<LanDataQueue>());

    // Ignored: empty, unknown type, signal that is no JSON, JSON that is no signal.
    for (const Bytes& junk : {Bytes{}, Bytes{7, 1}, Bytes{0, '{', 'x'}, Bytes{0, '{', '}'}})
        ASSERT_TRUE(run(near->send(junk)));
    // A signal, an empty data body, and a 3 MiB one.
    ASSERT_TRUE(lan_signal_send(near, signal::SigAnswer{"v=0"}));
    ASSERT_TRUE(run(near->send(Bytes{1})));
    const Bytes big(3 * 1024 * 1024, 0x5a);
    ASSERT_TRUE(run(sender->send(big)));
    EXPECT_EQ(*run(data.recv()), Bytes{});
    EXPECT_EQ(run(data.recv())->size(), big.size());
    ASSERT_TRUE(eventually([&] { return session->signal_count() == 1; }));
    EXPECT_TRUE(std::holds_alternative<signal::SigAnswer>(session->signals[0]));

    // The peer drops the link while the session is open: the session closes (transport) and the
    // data link ends.
    sender.reset();
    near.reset();
    (void)reader.join();
    EXPECT_EQ(session->transport_closes.load(), 1);
    EXPECT_EQ(run(data.recv()).error(), chan::ChanError::closed());
}

TEST(LanSessionLink, ASessionClosedElsewhereEndsTheReaderAndTheQueueIsBounded) {
    auto [near, far] = link_pair();
    auto session = std::make_shared<Session>();
    auto queue = std::make_shared<LanDataQueue>(1000);
    auto reader = ctx::core_spawn(lan_session_reader(far, session, queue, 20ms));
    // Nobody reads: the queue stops at its bound (one more body may wait in the reader).
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(run(near->send(Bytes(401, 1))));
    ASSERT_TRUE(eventually([&] { return queue->queued_bytes() == 800; })) << queue->queued_bytes();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(queue->queued_bytes(), 800u);
    EXPECT_EQ(run(queue->pop())->size(), 400u) << "the type byte is not part of the body";
    ASSERT_TRUE(eventually([&] { return queue->queued_bytes() == 800; })) << "the reader went on";

    session->is_closed.store(true);
    (void)reader.join();
    EXPECT_EQ(session->transport_closes.load(), 0);
}

// The link's runtime stops while its reader waits for room in the queue and more data is on the way:
// the stop does not wait on them, the reader ends as cancelled, and the link it held closes with the
// runtime (the peer sees the connection end) instead of staying open with nobody reading.
TEST(LanSessionLink, ALinkWhoseRuntimeStopsClosesWithIt) {
    std::string error;
    auto rt = ctx::Runtime::start({.thread_name = "link-rt", .workers = 1}, &error);
    ASSERT_TRUE(rt) << error;
    auto [near, far] = velorn::test::noise_tcp_pair(rt->handle());
    std::weak_ptr<noise_tcp::NoiseTcpLink> weak_far = far;
    auto session = std::make_shared<Session>();
    auto queue = std::make_shared<LanDataQueue>(1000);
    auto reader = ctx::spawn_on(rt->handle(), lan_session_reader(std::move(far), session, queue, 1h));
    const std::size_t body = 40'000;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(near->send(Bytes(body + 1, 1))));
    ASSERT_TRUE(eventually([&] { return queue->queued_bytes() == body; }));  // the second waits for room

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
