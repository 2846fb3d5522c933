// A session that ends while one of its channel opens still waits for its data channel: the open ends
// "closed", and a handler that was opened hears its close exactly once. A peer's open accepted here
// whose data channel cannot be made tells its handler it closed.

#include <gtest/gtest.h>

#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/session_close.hpp"
#include "tests/link/session/session_pair.hpp"

namespace velorn::test::session_pair {
namespace session_open_end_test {

namespace chan = core::link::chan;

// A line transport that ends only when closed.
class IdleLine final : public ls::LineTransport {
  public:
    boost::asio::awaitable<chan::ChanResult<void>> write(Bytes) override { co_return chan::ChanResult<void>{}; }
    boost::asio::awaitable<chan::ChanResult<Bytes>> read() override {
        auto closed = m_ended;  // a read that starts after the close ends at once
        co_await core::ctx::async_join(closed);
        co_return chan::chan_fail(chan::ChanError::closed());
    }
    void close() override { m_closed.set(); }

  private:
    core::ctx::Completer<void> m_closed;
    core::ctx::Pending<void> m_ended = m_closed.pending();
};

// A peer connection that only makes data channels, each kind its own way.
class LinesOnlyPeer : public ls::SessionPeer {
  public:
    boost::asio::awaitable<Result<std::string>> create_offer() override { co_return fail("unused"); }
    boost::asio::awaitable<Result<std::string>> create_answer() override { co_return fail("unused"); }
    boost::asio::awaitable<Result<void>> set_local(ls::SdpKind, std::string) override { co_return fail("unused"); }
    boost::asio::awaitable<Result<void>> set_remote(ls::SdpKind, std::string) override { co_return fail("unused"); }
    boost::asio::awaitable<Result<void>> rollback() override { co_return fail("unused"); }
    boost::asio::awaitable<ls::SignalingState> signaling_state() override { co_return ls::SignalingState::Stable; }
    void close(std::string) override {}
};

// A peer connection whose data channels come up only when the test lets them.
class GatedPeer final : public LinesOnlyPeer {
  public:
    boost::asio::awaitable<chan::ChanResult<std::shared_ptr<ls::LineTransport>>> open_line(std::uint8_t,
                                                                                            bool) override {
        asked.store(true);
        auto go = m_open;
        co_await core::ctx::async_join(go);
        co_return std::shared_ptr<ls::LineTransport>(std::make_shared<IdleLine>());
    }

    void let_through() { m_gate.set(); }
    std::atomic<bool> asked{false};

  private:
    core::ctx::Completer<void> m_gate;
    core::ctx::Pending<void> m_open = m_gate.pending();
};

// A peer connection whose data channels never come up (the peer refuses or drops them).
class RefusingPeer final : public LinesOnlyPeer {
  public:
    boost::asio::awaitable<chan::ChanResult<std::shared_ptr<ls::LineTransport>>> open_line(std::uint8_t,
                                                                                            bool) override {
        asked.fetch_add(1);
        co_return chan::chan_fail(chan::ChanError::text("dc_detach: closed"));
    }
    std::atomic<int> asked{0};
};

TEST(SessionOpenEnd, APeersOpenWhoseDataChannelFailsClosesItsAcceptedHandler) {
    auto s = lone_session(100, 200);
    auto peer = std::make_shared<RefusingPeer>();
    s->peer_conn.set(peer);
    s->set_path(0);
    s->set_state(ls::SessionState::Ready);
    const std::uint8_t kind = 9;
    auto service = std::make_shared<RecordingService>(kind);
    s->context->register_service(service);
    s->context->set_gate(std::make_shared<TableGate>());
    // Opens the peer repeats, each accepted and then without a line: every handler hears one close.
    for (const std::uint8_t id : {17, 19, 21}) ls::link_open_request(s, "", id, kind);
    ASSERT_TRUE(eventually([&] { return peer->asked.load() == 3; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(service->mutex);
        return service->accepted.size() == 3 &&
               std::ranges::all_of(service->accepted, [](const auto& log) { return log->close_count() == 1; });
    }));
    std::lock_guard lock(service->mutex);
    for (const auto& log : service->accepted) EXPECT_EQ(log->opens, 0) << "never opened";
    EXPECT_TRUE(s->channels.with([](const auto& t) { return t.empty(); }));
}

TEST(SessionOpenEnd, AnOpenWaitingForItsDataChannelWhenTheSessionEndsEndsClosed) {
    for (const bool stop_at_exit : {false, true}) {
        SCOPED_TRACE(stop_at_exit ? "stopped at exit" : "closed");
        auto s = lone_session(100, 200);
        auto peer = std::make_shared<GatedPeer>();
        s->peer_conn.set(peer);
        s->set_path(0);  // host: the bulk kind may open
        s->set_state(ls::SessionState::Ready);
        auto log = std::make_shared<HandlerLog>();
        auto opening = core::ctx::core_spawn(s->open_channel(9, "", recording_handler(9, log)));
        ASSERT_TRUE(eventually([&] { return peer->asked.load(); }));

        if (stop_at_exit)
            ls::link_session_stop_now(s);
        else
            run(s->close(ls::CloseCause::local()));
        peer->let_through();

        ASSERT_TRUE(eventually([&] { return opening.is_ready(); }));
        auto outcome = opening.join();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().kind, chan::ChanError::Kind::Closed);
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(static_cast<int>(log->closes.size()), log->opens);
        EXPECT_TRUE(s->channels.with([](const auto& t) { return t.empty(); }));
        EXPECT_TRUE(s->pending_opens.with([](const auto& t) { return t.empty(); }));
        EXPECT_TRUE(s->lines.with([](const auto& t) { return t.empty(); }));
    }
}

}  // namespace session_open_end_test
}  // namespace velorn::test::session_pair
