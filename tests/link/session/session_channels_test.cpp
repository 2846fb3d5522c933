// Channels between two sessions over WebRTC on loopback: the id rules on both sides, the consent
// gate's and the service's refusals, frames sent while an open waits, and channel closes.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <functional>

#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/session_close.hpp"
#include "tests/link/session/session_pair.hpp"

namespace velorn::test::session_pair {
namespace session_channels_test {

class SessionChannels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_rig = Rig::start(); }
    static void TearDownTestSuite() { s_rig.reset(); }
    static std::unique_ptr<Rig> s_rig;

    void SetUp() override {
        std::string why;
        pair = make_pair(*s_rig, options, &why);
        ASSERT_TRUE(pair) << why;
    }

    core::link::chan::ChanResult<ls::OpenedChannel> open(Side& side, std::uint8_t kind,
                                                         std::shared_ptr<HandlerLog> log, std::string label = "t") {
        return run(side.session->open_channel(kind, std::move(label), recording_handler(kind, std::move(log))));
    }

    static std::vector<std::uint8_t> table_ids(ls::LinkSession& s) {
        return s.channels.with([](const auto& t) {
            std::vector<std::uint8_t> ids;
            for (const auto& [id, e] : t) ids.push_back(id);
            return ids;
        });
    }

    PairOptions options;
    std::unique_ptr<Pair> pair;
};
std::unique_ptr<Rig> SessionChannels::s_rig;

TEST_F(SessionChannels, IdsFollowTheFixedIdsAndTheTwoCounters) {
    // a (100) has the smaller id: fixed ids for input and clip, even counter ids; b odd ones from 17.
    auto input = std::make_shared<HandlerLog>();
    auto clip = std::make_shared<HandlerLog>();
    auto files_a = std::make_shared<HandlerLog>();
    auto files_b = std::make_shared<HandlerLog>();
    auto input_b = std::make_shared<HandlerLog>();
    struct Case {
        Side* side;
        std::uint8_t kind;
        std::shared_ptr<HandlerLog> log;
        std::uint8_t id;
    };
    const std::vector<Case> cases = {
        {&pair->a, 1, input, 1}, {&pair->a, 2, clip, 2}, {&pair->a, 3, files_a, 16},
        {&pair->b, 3, files_b, 17}, {&pair->b, 1, input_b, 19},
    };
    for (const auto& c : cases) {
        auto opened = open(*c.side, c.kind, c.log);
        ASSERT_TRUE(opened) << opened.error().to_text();
        EXPECT_EQ(opened->channel, c.id) << "kind " << int(c.kind);
        EXPECT_EQ(c.log->opens, 1);
    }
    EXPECT_EQ(table_ids(*pair->a.session), (std::vector<std::uint8_t>{1, 2, 16, 17, 19}));
    EXPECT_EQ(table_ids(*pair->b.session), (std::vector<std::uint8_t>{1, 2, 16, 17, 19}));
    // A new data channel "vq16" carries channel 16; input rides the line of id 1 made at set-up.
    EXPECT_TRUE(pair->a.session->lines.with([](const auto& t) { return t.contains(16) && t.contains(17); }));

    // Frames both ways on the files channels.
    auto sink = pair->a.session->sink;
    ASSERT_TRUE(sink->send(16, 2, Bytes{1, 2, 3}));
    auto accepted_files = pair->b.services[3]->last();
    ASSERT_TRUE(accepted_files);
    ASSERT_TRUE(eventually([&] { return accepted_files->message_count() == 1; }));
    EXPECT_EQ(accepted_files->messages[0], (std::pair<std::uint8_t, Bytes>{2, Bytes{1, 2, 3}}));
    // The handler learns the session its channel is on.
    EXPECT_EQ(accepted_files->context->link.lock(), std::static_pointer_cast<ls::LinkHandle>(pair->b.session));
    ASSERT_TRUE(pair->b.session->sink->send(17, 0, Bytes{9}));
    auto accepted_a = pair->a.services[3]->last();
    ASSERT_TRUE(accepted_a);
    ASSERT_TRUE(eventually([&] { return accepted_a->message_count() == 1; }));

    // The status lists open channel kinds once each.
    auto status = pair->a.session->status();
    EXPECT_EQ(status.channels, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SessionChannels, AConsentRefusalLeavesNothingInEitherTable) {
    pair->b.gate->refuse[5] = 10;  // screen not granted to a
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 5, log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_text(), "rejected:10");
    EXPECT_TRUE(table_ids(*pair->a.session).empty());
    EXPECT_TRUE(table_ids(*pair->b.session).empty());
    EXPECT_TRUE(pair->a.session->pending_opens.with([](auto& t) { return t.empty(); }));
    EXPECT_TRUE(pair->b.session->incoming_opens.with([](auto& t) { return t.empty(); }));
    ASSERT_EQ(log->close_count(), 1);
    EXPECT_EQ(log->closes[0].kind, ls::CloseCause::Kind::Peer);
    EXPECT_EQ(log->closes[0].code, 10);
    // The refused channel's data line is gone again on the opening side.
    EXPECT_FALSE(pair->a.session->lines.with([](const auto& t) { return t.contains(16); }));
}

TEST_F(SessionChannels, AServiceRefusalReachesTheOpenerAsItsCap) {
    pair->b.services[6]->refusal = core::link::caps_registry::CapUnsupported{{"audio_busy", {}}, std::nullopt};
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 6, log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_text(), "cap:audio_busy");
    EXPECT_TRUE(pair->a.session->pending_opens.with([](auto& t) { return t.empty(); }));
    EXPECT_EQ(log->close_count(), 1);
}

// A refused open of a kind with a fixed id (cursor: 3) is refused before the peer makes its end of the
// data channel. The id is asked for again at once (a view restarted while the peer still counts the
// older one) and opens on that id once the peer accepts: the refused open left no half-closed stream.
TEST_F(SessionChannels, AFixedIdRefusedByThePeerOpensAgainOnItOnceAccepted) {
    struct Case {
        const char* how;
        std::function<void(Side&, bool)> refuse;
    };
    const Case cases[] = {
        {"gate", [](Side& b, bool on) { on ? void(b.gate->refuse[8] = 10) : void(b.gate->refuse.erase(8)); }},
        {"service", [](Side& b, bool on) {
             b.services[8]->refusal = on ? std::optional<core::link::caps_registry::Cap>(
                                               core::link::caps_registry::CapUnsupported{{"cursor_busy", {}}, std::nullopt})
                                         : std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (&c != &cases[0]) {
            std::string why;
            pair = make_pair(*s_rig, options, &why);
            ASSERT_TRUE(pair) << why;
        }
        c.refuse(pair->b, true);
        ASSERT_FALSE(open(pair->a, 8, std::make_shared<HandlerLog>()));
        c.refuse(pair->b, false);
        auto log = std::make_shared<HandlerLog>();
        auto opened = open(pair->a, 8, log);
        ASSERT_TRUE(opened) << opened.error().to_text();
        EXPECT_EQ(opened->channel, 3);
        EXPECT_EQ(log->opens, 1);
        ASSERT_TRUE(pair->a.session->sink->send(opened->channel, 2, Bytes{7}));
        auto accepted = pair->b.services[8]->last();
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(eventually([&] { return accepted->message_count() == 1; }));
        EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
    }
}

// The stack still holds the fixed id's stream (here a data channel of its own on it, as a close still
// under way leaves it): the open takes a counter id instead, and the peer accepts the kind there.
TEST_F(SessionChannels, AFixedIdTheStackStillHoldsOpensOnACounterId) {
    auto held = run(lr::rtc_dc_create(*pair->a.pc, 3, lr::Delivery::Ordered));
    ASSERT_TRUE(held);
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 8, log);
    ASSERT_TRUE(opened) << opened.error().to_text();
    EXPECT_EQ(opened->channel, 16);
    ASSERT_TRUE(pair->a.session->sink->send(opened->channel, 2, Bytes{7}));
    auto accepted = pair->b.services[8]->last();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(eventually([&] { return accepted->message_count() == 1; }));
    EXPECT_TRUE(pair->a.session->pending_opens.with([](auto& t) { return t.empty(); }));
}

// The peer's stack still holds the fixed id's stream (a close that crossed the open leaves it half
// closed there for the rest of the session): the peer refuses the id, and the kind's opens after that
// take counter ids, which it accepts.
TEST_F(SessionChannels, AFixedIdThePeersStackStillHoldsIsLeftForCounterIds) {
    auto held = run(lr::rtc_dc_create(*pair->b.pc, 3, lr::Delivery::Ordered));
    ASSERT_TRUE(held);
    auto refused_log = std::make_shared<HandlerLog>();
    auto refused = open(pair->a, 8, refused_log);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_text(), "rejected:9");
    EXPECT_EQ(refused_log->close_count(), 1);
    for (const std::uint8_t id : {16, 18}) {
        SCOPED_TRACE(int(id));
        auto log = std::make_shared<HandlerLog>();
        auto opened = open(pair->a, 8, log);
        ASSERT_TRUE(opened) << opened.error().to_text();
        EXPECT_EQ(opened->channel, id);
        ASSERT_TRUE(pair->a.session->sink->send(opened->channel, 2, Bytes{id}));
        auto accepted = pair->b.services[8]->last();
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(eventually([&] { return accepted->message_count() == 1; }));
        EXPECT_EQ(accepted->messages[0], (std::pair<std::uint8_t, Bytes>{2, Bytes{id}}));
        pair->a.session->close_channel(opened->channel, 0);
        ASSERT_TRUE(eventually([&] { return accepted->close_count() == 1; }));
    }
    // Other kinds keep their fixed ids.
    auto input = open(pair->a, 1, std::make_shared<HandlerLog>());
    ASSERT_TRUE(input) << input.error().to_text();
    EXPECT_EQ(input->channel, 1);
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
}

// A handler that calls `note` as it hears its close, then hands every call on to `inner`.
struct NotedClose final : ls::ChanHandler {
    NotedClose(std::unique_ptr<ls::ChanHandler> h, std::function<void()> n)
        : inner(std::move(h)), note(std::move(n)) {}
    std::uint8_t kind() const override { return inner->kind(); }
    void on_open(const ls::ChanContext& c) override { inner->on_open(c); }
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body,
                                                  std::uint8_t codec) override {
        return inner->on_message(body, codec);
    }
    void on_close(const ls::CloseCause& cause) override {
        note();
        inner->on_close(cause);
    }
    std::unique_ptr<ls::ChanHandler> inner;
    std::function<void()> note;
};

// A service (files unless told) whose accept waits on another thread (as the input service waits for
// the controller) until the test lets it answer; the label "refuse" is refused.
struct HeldService final : ls::ChannelService {
    explicit HeldService(std::uint8_t k = 3) : kind_byte(k) {}
    std::uint8_t kind() const override { return kind_byte; }
    ls::AcceptRuns accept_runs() const override { return ls::AcceptRuns::Blocking; }
    std::expected<std::unique_ptr<ls::ChanHandler>, core::link::caps_registry::Cap> accept(
        const ls::PeerRecord&, std::string_view label) override {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, k_wait, [&] { return released; });
        if (label == "refuse") return std::unexpected(core::link::caps_registry::CapUnsupported{{"held_no", {}}, std::nullopt});
        auto handler = recording_handler(kind_byte, handlers);
        if (!at_close) return handler;
        return std::make_unique<NotedClose>(std::move(handler), at_close);
    }
    bool wait_waiting(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_wait, [&] { return waiting >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    const std::uint8_t kind_byte;
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
    std::shared_ptr<HandlerLog> handlers = std::make_shared<HandlerLog>();  // of every accept
    std::function<void()> at_close;  // called as an accepted handler hears its close, when set
};

// The opener closes a channel of a fixed id (cursor: 3) while the peer still accepts it, before the
// peer made its end of the data channel: the reset of the opener's stream reaches a peer that has no
// stream of that id yet, and the peer, which read the close meanwhile, gives its accept up without
// making one. After that crossing neither stack holds the stream, and the kind opens on its fixed id
// again.
TEST_F(SessionChannels, AChannelClosedWhileThePeerAcceptsItLeavesItsFixedIdFreeOnBothSides) {
    auto held = std::make_shared<HeldService>(8);
    // Whether the peer had made a line for the id when its given-up accept closed the handler.
    std::atomic<bool> line_made{true};
    held->at_close = [&] {
        line_made = pair->b.session->lines.with([](const auto& t) { return t.contains(3); });
    };
    pair->b.context->register_service(held);
    auto crossed = core::ctx::core_spawn(
        pair->a.session->open_channel(8, "t", recording_handler(8, std::make_shared<HandlerLog>())));
    ASSERT_TRUE(held->wait_waiting(1));
    // The open is on its way on id 3; the opener closes it (its stream is reset) before any answer.
    ASSERT_TRUE(pair->a.session->pending_opens.with([](const auto& t) { return t.contains(3); }));
    pair->a.session->close_channel(3, 0);
    // A channel opened and accepted after the close has crossed the association behind the close's
    // reset: the peer's stack has seen the reset before its accept of the closed one goes on.
    auto probe = open(pair->a, 3, std::make_shared<HandlerLog>());
    ASSERT_TRUE(probe) << probe.error().to_text();
    held->release();
    // The peer reads the close and gives the accept up; the opener's open ended at its close.
    auto joined = crossed.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().to_text(), "closed");
    ASSERT_TRUE(eventually([&] { return held->handlers->close_count() == 1; }));
    EXPECT_EQ(held->handlers->opens, 0);
    EXPECT_FALSE(line_made.load());
    pair->b.context->register_service(pair->b.services[8]);

    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 8, log);
    ASSERT_TRUE(opened) << opened.error().to_text();
    EXPECT_EQ(opened->channel, 3);
    ASSERT_TRUE(pair->a.session->sink->send(opened->channel, 2, Bytes{3}));
    auto accepted = pair->b.services[8]->last();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(eventually([&] { return accepted->message_count() == 1; }));
    EXPECT_EQ(accepted->messages[0], (std::pair<std::uint8_t, Bytes>{2, Bytes{3}}));
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
}

// The opener closes a channel of a fixed id (cursor: 3) whose open the peer has not answered: the
// peer gives up an accept whose channel was closed without a word, so the open ends "closed" at the
// close, well before the product's time-out, which is the only bound here. Its id is free again at
// once, and the kind's next open takes it while the peer still holds the given-up accept.
TEST_F(SessionChannels, AnOpenClosedBeforeItsAnswerEndsClosedAtOnceAndFreesItsFixedId) {
    options.timings.open_timeout = ls::SessionTimings{}.open_timeout;
    std::string why;
    pair = make_pair(*s_rig, options, &why);
    ASSERT_TRUE(pair) << why;
    auto held = std::make_shared<HeldService>(8);
    pair->b.context->register_service(held);
    auto closed_log = std::make_shared<HandlerLog>();
    auto crossed =
        core::ctx::core_spawn(pair->a.session->open_channel(8, "t", recording_handler(8, closed_log)));
    ASSERT_TRUE(held->wait_waiting(1));
    // Later opens of the kind reach the peer's own service; the held accept keeps waiting.
    pair->b.context->register_service(pair->b.services[8]);
    ASSERT_TRUE(pair->a.session->pending_opens.with([](const auto& t) { return t.contains(3); }));
    pair->a.session->close_channel(3, 0);

    auto joined = crossed.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().to_text(), "closed");
    EXPECT_TRUE(pair->a.session->pending_opens.with([](const auto& t) { return t.empty(); }));
    EXPECT_TRUE(table_ids(*pair->a.session).empty());
    ASSERT_EQ(closed_log->close_count(), 1);
    EXPECT_EQ(closed_log->closes[0].kind, ls::CloseCause::Kind::Local);

    // An open accepted after the close has crossed the association behind the close's reset.
    auto probe = open(pair->a, 3, std::make_shared<HandlerLog>());
    ASSERT_TRUE(probe) << probe.error().to_text();
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 8, log);
    ASSERT_TRUE(opened) << opened.error().to_text();
    EXPECT_EQ(opened->channel, 3);
    EXPECT_EQ(log->opens, 1);
    // The given-up accept, answered at last, closes its own handler and leaves the new channel and
    // its line as they are.
    held->release();
    ASSERT_TRUE(eventually([&] { return held->handlers->close_count() == 1; }));
    EXPECT_EQ(held->handlers->opens, 0);
    ASSERT_TRUE(pair->a.session->sink->send(opened->channel, 2, Bytes{5}));
    auto accepted = pair->b.services[8]->last();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(eventually([&] { return accepted->message_count() == 1; }));
    EXPECT_EQ(accepted->messages[0], (std::pair<std::uint8_t, Bytes>{2, Bytes{5}}));
    EXPECT_EQ(table_ids(*pair->b.session), (std::vector<std::uint8_t>{3, probe->channel}));
    EXPECT_EQ(accepted->close_count(), 0);
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
}

TEST_F(SessionChannels, AnAcceptThatWaitsLeavesTheRuntimesWorkersFree) {
    auto held = std::make_shared<HeldService>();
    pair->b.context->register_service(held);
    // More waiting accepts than the runtime has workers.
    const std::vector<std::string> labels = {"one", "two", "refuse"};
    std::vector<core::ctx::Pending<core::link::chan::ChanResult<ls::OpenedChannel>>> opens;
    for (const auto& label : labels)
        opens.push_back(core::ctx::core_spawn(
            pair->a.session->open_channel(3, label, recording_handler(3, std::make_shared<HandlerLog>()))));
    const bool all_waiting = held->wait_waiting(static_cast<int>(labels.size()));
    // Meanwhile the workers serve another kind's open and a timer.
    auto other = open(pair->a, 4, std::make_shared<HandlerLog>());
    const bool timer_fired = run([]() -> boost::asio::awaitable<bool> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
        boost::system::error_code error;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
        co_return !error;
    }());
    held->release();
    EXPECT_TRUE(all_waiting);
    ASSERT_TRUE(other) << other.error().to_text();
    EXPECT_TRUE(timer_fired);
    // Each waiting accept's answer reaches its opener as an inline one would.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto joined = opens[i].join();
        ASSERT_TRUE(joined) << labels[i];
        if (labels[i] == "refuse") {
            ASSERT_FALSE(*joined);
            EXPECT_EQ(joined->error().to_text(), "cap:held_no");
        } else {
            EXPECT_TRUE(*joined) << labels[i] << ": " << joined->error().to_text();
        }
    }
}

TEST_F(SessionChannels, FramesSentWhileTheOpenWaitsArriveInOrderAfterIt) {
    // The handler sends from on_open, before the peer has answered.
    struct Eager final : ls::ChanHandler {
        std::uint8_t kind() const override { return 3; }
        void on_open(const ls::ChanContext& c) override {
            for (std::uint8_t i = 0; i < 5; ++i) sent.push_back(c.sink->send(c.channel, 0, Bytes{i}).has_value());
        }
        core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override { return {}; }
        void on_close(const ls::CloseCause&) override {}
        std::vector<bool> sent;
    };
    auto opened = run(pair->a.session->open_channel(3, "vfiles/1", std::make_unique<Eager>()));
    ASSERT_TRUE(opened) << opened.error().to_text();
    auto peer = pair->b.services[3]->last();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(eventually([&] { return peer->message_count() == 5; }));
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(peer->messages[i].second, Bytes{i});
    EXPECT_EQ(pair->b.services[3]->labels.back(), "vfiles/1");
}

// A handler that closes its channel from on_open, before the open went out: the open ends "closed"
// and the peer is never asked for the channel; the kind's next open is the only one the peer sees.
TEST_F(SessionChannels, AChannelClosedFromItsOnOpenIsNeverAskedOfThePeer) {
    struct ClosesAtOnce final : ls::ChanHandler {
        explicit ClosesAtOnce(std::shared_ptr<HandlerLog> l) : log(std::move(l)) {}
        std::uint8_t kind() const override { return 3; }
        void on_open(const ls::ChanContext& c) override { c.link.lock()->close_channel(c.channel, 0); }
        core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override {
            return {};
        }
        void on_close(const ls::CloseCause& cause) override {
            std::lock_guard lock(log->mutex);
            log->closes.push_back(cause);
        }
        std::shared_ptr<HandlerLog> log;
    };
    auto log = std::make_shared<HandlerLog>();
    auto closed = run(pair->a.session->open_channel(3, "first", std::make_unique<ClosesAtOnce>(log)));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_text(), "closed");
    ASSERT_TRUE(eventually([&] { return log->close_count() == 1; }));
    EXPECT_EQ(log->closes[0].kind, ls::CloseCause::Kind::Local);
    EXPECT_TRUE(pair->a.session->pending_opens.with([](const auto& t) { return t.empty(); }));

    auto opened = open(pair->a, 3, std::make_shared<HandlerLog>(), "second");
    ASSERT_TRUE(opened) << opened.error().to_text();
    std::lock_guard lock(pair->b.services[3]->mutex);
    EXPECT_EQ(pair->b.services[3]->labels, (std::vector<std::string>{"second"}));
}

TEST_F(SessionChannels, ClosingAChannelTellsBothHandlersOnce) {
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 3, log);
    ASSERT_TRUE(opened);
    auto peer = pair->b.services[3]->last();
    pair->a.session->close_channel(opened->channel, 0);
    ASSERT_TRUE(eventually([&] { return peer->close_count() == 1; }));
    EXPECT_EQ(log->close_count(), 1);
    EXPECT_EQ(log->closes[0].kind, ls::CloseCause::Kind::Local);
    // The close record and the end of the channel's data channel race to the peer.
    EXPECT_TRUE(peer->closes[0].kind == ls::CloseCause::Kind::Peer ||
                peer->closes[0].kind == ls::CloseCause::Kind::Transport);
    EXPECT_TRUE(table_ids(*pair->b.session).empty());
    // A send on the closed channel reports closed.
    EXPECT_EQ(pair->a.session->sink->send(opened->channel, 0, Bytes{1}).error().to_text(), "closed");
}

TEST_F(SessionChannels, AChannelClosedAsAnEmergencyTellsItsHandlerSo) {
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 3, log);
    ASSERT_TRUE(opened);
    auto peer = pair->b.services[3]->last();
    pair->a.session->close_channel_as(opened->channel, 8, ls::CloseCause::emergency());
    ASSERT_TRUE(eventually([&] { return peer->close_count() == 1; }));
    ASSERT_EQ(log->close_count(), 1);
    EXPECT_EQ(log->closes[0].kind, ls::CloseCause::Kind::Emergency);
    EXPECT_TRUE(table_ids(*pair->a.session).empty());
}

TEST_F(SessionChannels, AFailingHandlerClosesItsChannelOnBothSides) {
    auto log = std::make_shared<HandlerLog>();
    auto opened = open(pair->a, 3, log);
    ASSERT_TRUE(opened);
    auto peer = pair->b.services[3]->last();
    {
        std::lock_guard lock(peer->mutex);
        peer->fail_messages = true;
    }
    ASSERT_TRUE(pair->a.session->sink->send(opened->channel, 0, Bytes{1}));
    ASSERT_TRUE(eventually([&] { return log->close_count() == 1; }));
    // The peer's 0x84 {id, 9} on the control channel and the close of the channel's own data channel
    // race; either ends the channel here, once.
    const auto& cause = log->closes[0];
    EXPECT_TRUE((cause.kind == ls::CloseCause::Kind::Peer && cause.code == 9) ||
                cause.kind == ls::CloseCause::Kind::Transport)
        << ls::close_cause_debug(cause);
    EXPECT_EQ(peer->close_count(), 1);
    EXPECT_EQ(peer->closes[0].kind, ls::CloseCause::Kind::Local);
}

}  // namespace session_channels_test
}  // namespace velorn::test::session_pair
