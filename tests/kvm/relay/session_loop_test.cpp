// The session loop over the link road (plain mode), driven through the relay task: batching and
// coalescing, the flush pacing (lone input at once, a stream one flush per 4 ms), pings and silence, the end by command, by the senders' going and by an
// overflowing queue. The controlled end is either a second task or the test speaking for the peer.

#include <gtest/gtest.h>

#include "core/src/ctx/runtime.hpp"
#include "core/src/kvm/relay/task.hpp"
#include "core/src/kvm/relay/session_loop.hpp"
#include "tests/kvm/relay/memory_transport.hpp"
#include "tests/kvm/relay/relay_fixture.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"

namespace session_loop_test {
namespace {

using namespace velorn;
using namespace velorn::test::kvm_relay;
using namespace std::chrono_literals;
using test::core_task::eventually;

struct Side {
    Recorder rec;
    std::shared_ptr<RelayCmdQueue> queue;
    std::unique_ptr<RelayCmdSender> sender;
    core::ctx::Pending<void> task;

    explicit Side(std::size_t limit = k_relay_cmd_limit) : queue(std::make_shared<RelayCmdQueue>(limit)) {
        sender = std::make_unique<RelayCmdSender>(queue);
    }
    bool ended() { return !rec.events_of<EvEnded>().empty(); }
    EvEnded end() {
        EXPECT_TRUE(eventually([&] { return ended(); }));
        return rec.events_of<EvEnded>().at(0);
    }
    void drained() { ASSERT_TRUE(eventually([&] { return queue->queued_commands() == 0; })); }
};

RelayStart link_start(const RelayConfig& config, Side& side, std::shared_ptr<MemoryTransport> transport,
                      const Clock& clock, std::string close_reason = "peer_stopped") {
    RelayStart s;
    s.config = config;
    s.target = LinkRoad{transport, [transport] { transport->close(); },
                        [close_reason] { return std::pair<std::string, std::string>{close_reason, "peer code 8"}; }};
    s.events = side.rec.event_sink();
    s.commands = side.queue;
    s.clock = &clock;
    return s;
}

// The controlling task against a second, controlled task.
struct TwoTasks : ::testing::Test {
    test::TestClock clock;
    MemoryPair pipe;
    Side ini, res;
    KeyedConfigs configs = keyed_configs();

    void SetUp() override {
        auto a = link_start(configs.initiator, ini, pipe.a, clock);
        auto b = link_start(configs.responder, res, pipe.b, clock);
        b.controller = res.rec.controller_sink();
        ini.task = core::ctx::core_spawn(kvm_relay_task(std::move(a)));
        res.task = core::ctx::core_spawn(kvm_relay_task(std::move(b)));
        ASSERT_TRUE(eventually([&] { return !ini.rec.events_of<EvPeerHello>().empty(); }));
        // The first ping's answer makes the responder's hello known to it as well.
        ASSERT_TRUE(eventually([&] { return !res.rec.events_of<EvPeerHello>().empty(); }));
    }
    void TearDown() override {
        ini.sender.reset();
        res.sender.reset();
        (void)ini.task.join();
        (void)res.task.join();
    }
    std::size_t frames_done() { return res.rec.injected_of<core::kvm::inject::InjectFrameDone>(); }
    // The budget of flushes spent at the clock's present time, so that nothing more leaves before the
    // clock moves on.
    void flush_now() {
        for (std::size_t i = 1; i <= static_cast<std::size_t>(k_flush_burst); ++i) {
            ini.sender->send(CmdSend{{ki::Key{7, 0x30, 0}}});
            ASSERT_TRUE(eventually([&] { return res.rec.injected_input().size() == i; }));
        }
        std::lock_guard lock(res.rec.mutex);
        res.rec.injected.clear();
    }
};

TEST_F(TwoTasks, ABurstOfMotionLeavesAsOneRelInTheNextFrame) {
    flush_now();
    const std::size_t before = frames_done();
    for (int i = 0; i < 300; ++i) ini.sender->send(CmdMotion{200, -1});
    ini.drained();
    clock.advance(5ms);
    ASSERT_TRUE(eventually([&] { return res.rec.injected_input().size() >= 2; }));
    EXPECT_EQ(res.rec.injected_input(), (std::vector<ki::InputMsg>{ki::Rel{32'767, -300}, ki::Rel{27'233, 0}}));
    EXPECT_EQ(frames_done(), before + 1);
}

TEST_F(TwoTasks, SentInputFollowsTheMotionBeforeItInTheSameFrame) {
    flush_now();
    const std::size_t before = frames_done();
    ini.sender->send(CmdMotion{3, 4});
    ini.sender->send(CmdMotion{1, 1});
    ini.sender->send(CmdSend{{ki::Key{7, 0x04, ki::k_key_down}}});
    ini.drained();
    clock.advance(5ms);
    ASSERT_TRUE(eventually([&] { return res.rec.injected_input().size() >= 2; }));
    EXPECT_EQ(res.rec.injected_input(), (std::vector<ki::InputMsg>{ki::Rel{4, 5}, ki::Key{7, 0x04, ki::k_key_down}}));
    EXPECT_EQ(frames_done(), before + 1);
}

TEST_F(TwoTasks, CloseSendsTheQueueAndEndAndTheTaskEndsLocally) {
    ini.sender->send(CmdSend{{ki::Key{7, 5, 1}}});
    ini.sender->send(CmdClose{4});
    const EvEnded end = ini.end();
    EXPECT_FALSE(end.server_ended);
    EXPECT_EQ(end.reason, "local_close");
    ASSERT_TRUE(eventually([&] { return !res.rec.events_of<EvMessages>().empty(); }));
    const auto kept = res.rec.events_of<EvMessages>();
    EXPECT_EQ(kept.back().messages.back(), ki::InputMsg(ki::End{4}));
    // The controlled side learns of the end from the closed channel and releases what it holds.
    const EvEnded res_end = res.end();
    EXPECT_EQ(res_end.reason, "peer_stopped");
    EXPECT_GE(res.rec.injected_of<core::kvm::inject::InjectReset>(), 1u);
}

TEST_F(TwoTasks, DroppingEverySenderEndsTheSessionLocally) {
    ini.sender.reset();
    EXPECT_EQ(ini.end().reason, "local_close");
}

TEST_F(TwoTasks, ActivePingsEverySecondGiveRoundTrips) {
    const std::size_t before = ini.rec.events_of<EvRoundTrip>().size();
    ini.sender->send(CmdSetActive{true});
    ASSERT_TRUE(eventually([&] { return ini.rec.events_of<EvRoundTrip>().size() == before + 1; }));
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return ini.rec.events_of<EvRoundTrip>().size() == before + 2; }));
}

// The controlled task alone; the test speaks for the controlling peer. A peer's frame the loop has
// taken but not handled when the close is asked for is not injected, and a Reset follows everything.
TEST(ControlledTask, AFrameTakenBeforeTheCloseIsNotInjected) {
    test::TestClock clock;
    MemoryPair pipe;
    Side res;
    const KeyedConfigs configs = keyed_configs();
    auto start = link_start(configs.responder, res, pipe.b, clock);
    start.controller = res.rec.controller_sink();
    res.task = core::ctx::core_spawn(kvm_relay_task(std::move(start)));
    pipe.ab->push(ki::kvm_frame_header(1, 2, ki::kvm_hello_encode(configs.initiator.own_hello)));
    ASSERT_TRUE(test::core_task::run(pipe.ba->pop()));  // the answering hello
    std::uint32_t seq = 0;
    auto key_frame = [&](std::uint16_t usage) {
        return ki::kvm_frame_header(1, 0, ki::kvm_frame_encode(++seq, 0, std::vector<ki::InputMsg>{ki::Key{7, usage, ki::k_key_down}}));
    };
    pipe.ab->push(key_frame(4));
    ASSERT_TRUE(eventually([&] { return res.rec.injected_input().size() == 1; }));

    // The loop waits on a send while the next frame and the close queue up behind it.
    pipe.b->stall();
    const std::size_t sent = pipe.b->sent().size();
    res.sender->send(CmdSend{{ki::InputState{0, 0}}});
    ASSERT_TRUE(eventually([&] { return pipe.b->sent().size() == sent + 1; }));
    pipe.ab->push(key_frame(5));
    // At most one tick waits beside it.
    ASSERT_TRUE(eventually([&] {
        return res.queue->items().size() == 2 ||
               res.queue->items().join_back([](const QueueItem& i) { return std::holds_alternative<QueuedFrame>(i); });
    }));
    res.sender->send(CmdClose{0});
    pipe.b->resume();
    EXPECT_EQ(res.end().reason, "local_close");
    EXPECT_EQ(res.rec.injected_input(), (std::vector<ki::InputMsg>{ki::Key{7, 4, ki::k_key_down}}));
    {
        std::lock_guard lock(res.rec.mutex);
        ASSERT_FALSE(res.rec.injected.empty());
        EXPECT_TRUE(std::holds_alternative<core::kvm::inject::InjectReset>(res.rec.injected.back()));
    }
    res.sender.reset();
    (void)res.task.join();
}

// On the session's own worker a frame is handed to the injection thread within the turn that delivered
// it, before that worker polls for anything else.
TEST(ControlledTask, AFrameDeliveredOnTheSessionsWorkerIsInjectedWithinThatTurn) {
    test::TestClock clock;
    MemoryPair pipe;
    pipe.b->receive_in_place();
    Side res;
    const KeyedConfigs configs = keyed_configs();
    std::string error;
    auto rt = core::ctx::Runtime::start({.thread_name = "kvm-loop-test", .workers = 1}, &error);
    ASSERT_TRUE(rt) << error;
    auto start = link_start(configs.responder, res, pipe.b, clock);
    start.controller = res.rec.controller_sink();
    res.task = core::ctx::spawn_on(rt->handle(), kvm_relay_task(std::move(start)));
    pipe.ab->push(ki::kvm_frame_header(1, 2, ki::kvm_hello_encode(configs.initiator.own_hello)));
    ASSERT_TRUE(test::core_task::run(pipe.ba->pop()));  // the answering hello
    ASSERT_TRUE(eventually([&] { return pipe.b->receiving(); }));

    const Bytes key = ki::kvm_frame_header(1, 0, ki::kvm_frame_encode(1, 0, std::vector<ki::InputMsg>{ki::Key{7, 4, ki::k_key_down}}));
    // The number of messages injected when the push that delivered the frame returns.
    auto injected = core::ctx::spawn_on(
        rt->handle(), [](std::shared_ptr<Queue> in, Bytes frame, Recorder& rec) -> boost::asio::awaitable<std::size_t> {
            in->push(std::move(frame));
            co_return rec.injected_input().size();
        }(pipe.ab, key, res.rec));
    auto seen = injected.join();
    ASSERT_TRUE(seen) << seen.error().what;
    EXPECT_EQ(*seen, 1u);
    res.sender.reset();
    (void)res.task.join();
}

// The controlling task alone; the test answers for the peer.
struct OneTask : ::testing::Test {
    test::TestClock clock;
    MemoryPair pipe;
    std::unique_ptr<Side> ini = std::make_unique<Side>();
    KeyedConfigs configs = keyed_configs();

    void start(const Clock& on) {
        ini->task = core::ctx::core_spawn(kvm_relay_task(link_start(configs.initiator, *ini, pipe.a, on)));
    }
    void start() { start(clock); }
    Bytes from_task() {
        auto got = test::core_task::run(pipe.ab->pop());
        if (!got) throw std::runtime_error("pipe closed");
        return *got;
    }
    void to_task(Bytes frame) { pipe.ba->push(std::move(frame)); }
    // Reads the hello, answers with the peer's, and takes the first ping.
    void make_ready() {
        const Bytes hello = from_task();
        ASSERT_EQ(hello[1], 2);
        to_task(ki::kvm_frame_header(1, 2, ki::kvm_hello_encode(configs.responder.own_hello)));
        const Bytes ping = from_task();
        ASSERT_EQ(ping[1], 0);
    }
    // The next frame's messages, past the pings the ticks send.
    std::vector<ki::InputMsg> next_messages() {
        for (;;) {
            const Bytes frame = from_task();
            auto decoded = ki::kvm_frame_decode(std::span(frame).subspan(2));
            EXPECT_TRUE(decoded);
            if (!decoded) return {};
            if (decoded->messages.size() == 1 && std::holds_alternative<ki::Ping>(decoded->messages[0])) continue;
            return decoded->messages;
        }
    }
    // The next input frame's messages, past the pings, when one comes within 5 s.
    std::optional<std::vector<ki::InputMsg>> next_messages_soon() {
        std::optional<std::vector<ki::InputMsg>> got;
        (void)eventually([&] {
            while (auto frame = pipe.ab->try_pop_if([](const Bytes&) { return true; })) {
                auto decoded = ki::kvm_frame_decode(std::span(*frame).subspan(2));
                if (!decoded) return true;
                if (decoded->messages.size() == 1 && std::holds_alternative<ki::Ping>(decoded->messages[0])) continue;
                got = decoded->messages;
                return true;
            }
            return false;
        }, 5s);
        return got;
    }
    bool nothing_but_pings_waiting() {
        while (auto frame = pipe.ab->try_pop_if([](const Bytes&) { return true; })) {
            auto decoded = ki::kvm_frame_decode(std::span(*frame).subspan(2));
            if (!decoded || decoded->messages.size() != 1 || !std::holds_alternative<ki::Ping>(decoded->messages[0]))
                return false;
        }
        return true;
    }
    void TearDown() override {
        ini->sender.reset();
        pipe.a->close();
        (void)ini->task.join();
    }
};

// With the channel's clock standing still: input sent alone (a key, a motion, a key after a motion)
// leaves at once, each in a frame of its own, as long as the budget of flushes holds; what comes while
// it is spent waits for the interval and leaves in one frame; one flush an interval until a pause
// refills the budget.
TEST_F(OneTask, LoneInputLeavesAtOnceAStreamIsBatched) {
    using Msgs = std::vector<ki::InputMsg>;
    start();
    make_ready();
    ini->sender->send(CmdSend{{ki::Key{7, 4, 1}}});
    EXPECT_EQ(next_messages_soon(), (Msgs{ki::Key{7, 4, 1}}));
    ini->sender->send(CmdMotion{3, -2});
    EXPECT_EQ(next_messages_soon(), (Msgs{ki::Rel{3, -2}}));
    ini->sender->send(CmdSend{{ki::Key{7, 4, 0}}});
    EXPECT_EQ(next_messages_soon(), (Msgs{ki::Key{7, 4, 0}}));
    ini->sender->send(CmdMotion{1, 1});
    EXPECT_EQ(next_messages_soon(), (Msgs{ki::Rel{1, 1}}));
    static_assert(k_flush_burst == 4, "the four inputs above spend the budget");
    ini->sender->send(CmdMotion{5, 0});
    ini->sender->send(CmdSend{{ki::Key{7, 5, 1}}});
    ini->sender->send(CmdMotion{0, 7});
    ini->drained();
    clock.advance(k_flush_interval);
    EXPECT_EQ(next_messages_soon(), (Msgs{ki::Rel{5, 0}, ki::Key{7, 5, 1}, ki::Rel{0, 7}}));
    ini->sender->send(CmdSend{{ki::Key{7, 6, 1}}});
    ini->sender->send(CmdSend{{ki::Key{7, 6, 0}}});
    ini->drained();
    clock.advance(k_flush_interval);
    EXPECT_EQ(next_messages_soon(), (Msgs{ki::Key{7, 6, 1}, ki::Key{7, 6, 0}}));
    clock.advance(k_flush_burst * k_flush_interval);
    for (std::uint16_t usage = 7; usage < 7 + k_flush_burst; ++usage) {
        ini->sender->send(CmdSend{{ki::Key{7, usage, 1}}});
        EXPECT_EQ(next_messages_soon(), (Msgs{ki::Key{7, usage, 1}})) << usage;
    }
}

// Past the budget as well, 513 queued messages go at once; the few after them wait for the interval.
TEST_F(OneTask, SixHundredQueuedMessagesLeaveAtOnceAFewWaitForTheTick) {
    start();
    make_ready();
    for (int i = 0; i < k_flush_burst; ++i) {
        ini->sender->send(CmdSend{{ki::Key{7, 4, 1}}});
        EXPECT_EQ(next_messages().size(), 1u);
    }
    ini->sender->send(CmdSend{std::vector<ki::InputMsg>(600, ki::Key{7, 5, 1})});
    EXPECT_EQ(next_messages().size(), 600u);
    // That flush took from the budget too: the next waits two intervals.
    ini->sender->send(CmdSend{{ki::Key{7, 6, 1}}});
    ini->drained();
    EXPECT_TRUE(nothing_but_pings_waiting());
    clock.advance(k_flush_interval);
    ini->sender->send(CmdSend{{ki::Key{7, 6, 0}}});
    ini->drained();
    EXPECT_TRUE(nothing_but_pings_waiting());
    clock.advance(k_flush_interval);
    EXPECT_EQ(next_messages(), (std::vector<ki::InputMsg>{ki::Key{7, 6, 1}, ki::Key{7, 6, 0}}));
}

// A send that takes 3 ms of the channel's clock (a slow relay write) spends the budget's last flush: the
// input after it may leave 4 ms after that send began, not 4 ms after it ended.
TEST_F(OneTask, TheFlushSpacingCountsFromTheFramesHandOffNotFromTheEndOfTheirSend) {
    start();
    make_ready();
    clock.advance(5ms);
    for (int i = 1; i < k_flush_burst; ++i) {
        ini->sender->send(CmdSend{{ki::Key{7, 4, 0}}});
        EXPECT_EQ(next_messages(), (std::vector<ki::InputMsg>{ki::Key{7, 4, 0}}));
    }
    pipe.a->during_next_send([this] { clock.advance(3ms); });
    ini->sender->send(CmdSend{{ki::Key{7, 4, 1}}});
    EXPECT_EQ(next_messages(), (std::vector<ki::InputMsg>{ki::Key{7, 4, 1}}));
    ini->sender->send(CmdSend{{ki::Key{7, 5, 1}}});
    ini->drained();
    EXPECT_TRUE(nothing_but_pings_waiting());
    clock.advance(1ms);
    EXPECT_EQ(next_messages_soon(), (std::vector<ki::InputMsg>{ki::Key{7, 5, 1}}));
}

// On the real clock, input sent as soon as the frame before it has left spends the budget and then
// waits for the pacing, however the ticks fall, motion alone as well as keys: of any k_flush_burst + 1
// input frames in a row, the last leaves at least 4 ms after the first, every message once and in
// order.
TEST_F(OneTask, BackToBackInputOnTheRealClockIsPacedPastTheBurst) {
    start(SystemClock::instance());
    make_ready();
    for (std::uint16_t usage = 4; usage < 16; ++usage) {
        // By turns: motion alone, motion and a key, a key alone.
        const bool motion = usage % 3 != 2, key = usage % 3 != 0;
        if (motion) ini->sender->send(CmdMotion{usage, -1});
        if (key) ini->sender->send(CmdSend{{ki::Key{7, usage, 1}}});
        auto expected = motion ? std::vector<ki::InputMsg>{ki::Rel{static_cast<std::int16_t>(usage), -1}}
                               : std::vector<ki::InputMsg>{};
        if (key) expected.push_back(ki::Key{7, usage, 1});
        // A tick between the motion and the key sends them in two frames.
        std::vector<ki::InputMsg> got;
        while (got.size() < expected.size()) {
            auto more = next_messages();
            if (more.empty()) break;
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, expected);
    }
    std::vector<std::chrono::steady_clock::time_point> input_at;
    for (const auto& sent : pipe.a->sent()) {
        if (sent.frame.size() < 2 || sent.frame[1] != 0) continue;  // the hello
        auto decoded = ki::kvm_frame_decode(std::span(sent.frame).subspan(2));
        ASSERT_TRUE(decoded);
        if (decoded->messages.size() == 1 && std::holds_alternative<ki::Ping>(decoded->messages[0])) continue;
        input_at.push_back(sent.at);
    }
    ASSERT_GE(input_at.size(), 12u);
    const auto burst = static_cast<std::size_t>(k_flush_burst);
    for (std::size_t i = burst; i < input_at.size(); ++i)
        EXPECT_GE(input_at[i] - input_at[i - burst], k_flush_interval) << i;
}

TEST_F(OneTask, SilenceGivesOneQuietNoticePerSilenceAndEndsAfterTwentySeconds) {
    test::capture_log();
    const std::string line = "kvm: link kanalı bitti: peer_silent (peer code 8)";
    const std::size_t logged = test::count_in(test::logged_text(), line);  // earlier tests' lines
    start();
    make_ready();
    ini->sender->send(CmdSetActive{true});
    ini->drained();
    clock.advance(3'100ms);
    ASSERT_TRUE(eventually([&] { return ini->rec.events_of<EvPeerQuiet>().size() == 1; }));
    to_task(ki::kvm_frame_header(1, 0, ki::kvm_frame_encode(1, 0, std::vector<ki::InputMsg>{ki::InputState{0, 0}})));
    ASSERT_TRUE(eventually([&] { return !ini->rec.events_of<EvMessages>().empty(); }));
    clock.advance(3'100ms);
    ASSERT_TRUE(eventually([&] { return ini->rec.events_of<EvPeerQuiet>().size() == 2; }));
    clock.advance(17s);
    const EvEnded end = ini->end();
    EXPECT_FALSE(end.server_ended);
    EXPECT_EQ(end.reason, "peer_stopped");  // the link's close state names the reason
    EXPECT_EQ(test::count_in(test::logged_text(), line), logged + 1);
}

TEST_F(OneTask, FramesTooShortForAHeaderEndTheSessionAnEmptyControlTextDoesNot) {
    start();
    make_ready();
    to_task(Bytes{0});
    to_task(Bytes{0, 2});
    ini->sender->send(CmdSend{{ki::Key{7, 4, 1}}});
    EXPECT_EQ(next_messages().size(), 1u);
    to_task(Bytes{1});
    EXPECT_EQ(ini->end().reason, "peer_stopped");
}

TEST_F(OneTask, ACommandQueuePastItsBoundEndsTheSession) {
    ini = std::make_unique<Side>(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ini->sender->send(CmdMotion{1, 1}));
    EXPECT_FALSE(ini->sender->send(CmdMotion{1, 1}));
    start();
    const EvEnded end = ini->end();
    EXPECT_EQ(end.reason, "rate_limited");
    EXPECT_FALSE(end.server_ended);
}

// A peer that stops reading holds the send that waits on it: the ticks still run, and after 20 s
// the session ends instead of hanging with its loop (and its end) for good.
TEST_F(OneTask, ASendThePeerNeverTakesEndsTheSessionAfterTwentySeconds) {
    test::capture_log();
    const std::string line = "kvm: link kanalı bitti: peer_silent (peer code 8)";
    const std::size_t logged = test::count_in(test::logged_text(), line);
    start();
    make_ready();
    pipe.a->stall();
    const std::size_t before = pipe.a->sent().size();
    ini->sender->send(CmdSend{{ki::Key{7, 4, 1}}});
    ASSERT_TRUE(eventually([&] { return pipe.a->sent().size() > before; }));
    clock.advance(k_send_stall + 1s);
    EXPECT_EQ(ini->end().reason, "peer_stopped");
    EXPECT_EQ(test::count_in(test::logged_text(), line), logged + 1);
}

}  // namespace
}  // namespace session_loop_test
