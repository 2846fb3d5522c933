// A control session over the link's input channel: the end reasons its close state gives, the
// channel as the relay task's transport, and two relay tasks in plain mode over two input channels
// joined back to back, as two linked devices run them.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/src/kvm/link_road.hpp"
#include "app/src/kvm/relay_open.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/posted_events.hpp"

namespace kvm_link_road_test {
namespace {

using namespace velorn;
using test::core_task::eventually;
using core::link::session::CloseCause;
namespace ctl = core::kvm::ctl;
namespace ki = core::kvm::input;
namespace kr = core::kvm::relay;
namespace input = app::link::chan::input;

TEST(KvmLinkRoad, TheCloseStateGivesTheEndReason) {
    const struct {
        std::optional<CloseCause> cause;
        const char* reason;
        const char* text;
    } cases[] = {
        {std::nullopt, "link_closed", "none"},
        {CloseCause::emergency(), "user_stopped", "emergency"},
        {CloseCause::peer(5), "busy", "peer 5"},
        {CloseCause::peer(8), "peer_stopped", "peer 8"},
        {CloseCause::peer(3), "link_closed", "peer 3"},
        {CloseCause::local(), "link_closed", "local"},
        {CloseCause::session_ended("revoked"), "link_closed", "session ended"},
        {CloseCause::transport(), "link_closed", "transport"},
    };
    for (const auto& c : cases) {
        const auto [reason, text] = app::kvm::kvm_link_close_reason(c.cause);
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

// Sends what one side's input channel sends into the other side's, as the link would carry it.
class BackToBack final : public core::link::session::ChannelSink {
public:
    explicit BackToBack(std::shared_ptr<input::InputLinkState> to) : m_to(std::move(to)) {}
    core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec,
                                            std::span<const std::uint8_t> body) override {
        m_to->queue(1, codec, body);
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }

private:
    std::shared_ptr<input::InputLinkState> m_to;
};

TEST(KvmLinkRoad, TheChannelCarriesFramesAndClosesWithTheRoad) {
    auto transport = input::input_chan_open(901, 5);
    auto road = app::kvm::kvm_link_road(transport);
    EXPECT_EQ(road.transport->path(), 5);
    const std::vector<std::uint8_t> payload{1, 2, 3};
    transport->state->queue(1, 0, payload);
    auto got = test::core_task::run(road.transport->recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame, (std::vector<std::uint8_t>{1, 0, 1, 2, 3}));
    EXPECT_FALSE(got->note);

    road.close();
    EXPECT_TRUE(transport->state->closed());
    auto after = test::core_task::run(road.transport->recv());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, core::link::chan::ChanError::Kind::Closed);
    EXPECT_EQ(road.close_state().first, "link_closed");
}

// A peer that sends faster than the session reads: one frame past the queue's bound (in frames or in
// bytes) ends the session "rate_limited"; nothing queued is taken after it, and the end closes the
// channel toward the peer.
TEST(KvmLinkRoad, AFloodPastTheFrameQueueEndsTheSessionRateLimited) {
    const struct {
        const char* name;
        std::size_t payload;
        std::size_t fit;
    } floods[] = {
        {"frames", 1, input::k_input_frames_limit},
        {"bytes", (std::size_t{1} << 20) - 2, input::k_input_frames_bytes >> 20},
    };
    for (const auto& f : floods) {
        auto transport = input::input_chan_open(902, 5);
        transport->state->fill(1, input::ChanSlot{nullptr, 4});
        std::vector<std::pair<std::uint8_t, std::uint8_t>> closed;
        input::input_chan_set_closer(*transport->state,
                                     [&](std::uint8_t ch, std::uint8_t code) { closed.emplace_back(ch, code); });
        auto road = app::kvm::kvm_link_road(transport);
        const std::vector<std::uint8_t> payload(f.payload, 7);
        for (std::size_t i = 0; i < f.fit; ++i) transport->state->queue(1, 0, payload);
        EXPECT_FALSE(transport->state->closed()) << f.name;
        transport->state->queue(1, 0, payload);
        EXPECT_TRUE(transport->state->closed()) << f.name;
        // The overflow closed the channel here: what was queued is not taken.
        EXPECT_FALSE(test::core_task::run(road.transport->recv())) << f.name;
        EXPECT_EQ(road.close_state().first, "rate_limited") << f.name;
        road.close();
        EXPECT_EQ(closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{4, 0}})) << f.name;
    }
}

// Frames still in the channel when this side closes it (its own end, an overflow, an emergency
// stop) are not taken, even when the peer's close lands before the reader's next receive; after the
// peer's own close what it sent before arrives. A peer's code after this side's own end still gives
// the end reason.
TEST(KvmLinkRoad, FramesLeftWhenThisSideClosesAreNotTaken) {
    enum class By { Road, Overflow, Cause };
    const struct {
        const char* what;
        By by;
        std::optional<CloseCause> cause;
        bool delivered;
        const char* reason;
    } cases[] = {
        {"the road's own close", By::Road, std::nullopt, false, "busy"},
        {"an overflow", By::Overflow, std::nullopt, false, "rate_limited"},
        {"an emergency stop", By::Cause, CloseCause::emergency(), false, "user_stopped"},
        {"the session ended here", By::Cause, CloseCause::session_ended("revoked"), false, "link_closed"},
        {"the peer's close", By::Cause, CloseCause::peer(3), true, "link_closed"},
    };
    for (const auto& c : cases) {
        auto transport = input::input_chan_open(902, 5);
        auto road = app::kvm::kvm_link_road(transport);
        const std::vector<std::uint8_t> payload{1, 2, 3};
        transport->state->queue(1, 0, payload);
        transport->state->queue(1, 0, payload);
        if (c.by == By::Road) road.close();
        if (c.by == By::Overflow)
            while (!transport->state->closed()) transport->state->queue(1, 0, payload);
        if (c.cause) transport->state->close_receiving(*c.cause);
        // The peer's busy close crosses this side's.
        transport->state->close_receiving(CloseCause::peer(5));
        auto got = test::core_task::run(road.transport->recv());
        EXPECT_EQ(got.has_value(), c.delivered) << c.what;
        EXPECT_EQ(road.close_state().first, c.reason) << c.what;
    }
}

struct Posted : velorn::test::PostedEvents<ctl::KvmEvent> {
    std::vector<core::kvm::inject::InjectCmd> injected;
    std::vector<ki::InputMsg> input() {
        std::lock_guard lock(mutex);
        std::vector<ki::InputMsg> out;
        for (const auto& c : injected)
            if (const auto* i = std::get_if<core::kvm::inject::InjectInput>(&c)) out.push_back(i->msg);
        return out;
    }
};

// The controlled side's session over `b` (its input recorded in `controlled`), then the controlling
// side's over `a`, on `runtime` when given; their planes, the controlling side's first.
std::pair<ctl::PlaneSender, ctl::PlaneSender> open_linked(Posted& controlling, Posted& controlled,
                                                          std::shared_ptr<input::InputTransport> a,
                                                          std::shared_ptr<input::InputTransport> b,
                                                          core::ctx::RuntimeHandle runtime = {}) {
    const auto args = [](kr::Role role, kr::LinkRoad road) {
        app::kvm::RelayOpenArgs x;
        x.session_id = "link-922-1";
        x.role = role;
        x.target = std::move(road);
        x.controller_id = 911;
        x.controlled_id = 922;
        x.desktop = {0, 0, 1280, 800};
        return x;
    };
    auto res = args(kr::Role::responder, app::kvm::kvm_link_road(std::move(b)));
    res.inject = [&controlled](core::kvm::inject::InjectCmd cmd) {
        std::lock_guard lock(controlled.mutex);
        controlled.injected.push_back(std::move(cmd));
    };
    auto plane_b =
        app::kvm::kvm_relay_open(std::move(res), app::kvm::kvm_relay_line(), {controlled.post(), nullptr, runtime});
    auto plane_a = app::kvm::kvm_relay_open(args(kr::Role::initiator, app::kvm::kvm_link_road(std::move(a))),
                                            app::kvm::kvm_relay_line(), {controlling.post(), nullptr, runtime});
    return {std::move(plane_a), std::move(plane_b)};
}

TEST(KvmLinkRoad, TwoLinkedDevicesRunTheSessionInPlainMode) {
    auto a = input::input_chan_open(922, 5);  // the controlling device's channel to 922
    auto b = input::input_chan_open(911, 5);  // the controlled device's channel to 911
    a->state->fill(1, {std::make_shared<BackToBack>(b->state), 3});
    b->state->fill(1, {std::make_shared<BackToBack>(a->state), 3});

    Posted controlling, controlled;
    auto [plane_a, plane_b] = open_linked(controlling, controlled, a, b);

    ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::SessionStarted>().empty(); }));
    ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::SessionStarted>().empty(); }));
    const std::vector<ki::InputMsg> keys{ki::Key{7, 0x04, ki::k_key_down}, ki::Key{7, 0x04, 0}};
    ASSERT_TRUE(plane_a(ctl::PlaneBatch{keys}));
    ASSERT_TRUE(eventually([&] { return controlled.input().size() >= 2; }));
    EXPECT_EQ(controlled.input(), keys);

    // The controlling side closes: the controlled side hears the End, and both channels are closed.
    ASSERT_TRUE(plane_a(ctl::PlaneClose{3}));
    ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::EndControl>().empty(); }));
    EXPECT_EQ(controlling.of<ctl::ev::EndControl>()[0].reason, "local_close");
    EXPECT_TRUE(a->state->closed());
    (void)plane_b(ctl::PlaneClose{0});
    ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::EndControl>().empty(); }));
    EXPECT_TRUE(b->state->closed());
    // Every end of the link road releases what the controlled side holds.
    std::lock_guard lock(controlled.mutex);
    EXPECT_TRUE(std::any_of(controlled.injected.begin(), controlled.injected.end(), [](const auto& c) {
        return std::holds_alternative<core::kvm::inject::InjectReset>(c);
    }));
}

// Carries what one side sends into the other side's channel on a thread of its own, as the link's
// stack thread hands received frames on: in order, everything queued before it stops.
class ThreadWire final : public core::link::session::ChannelSink {
public:
    explicit ThreadWire(std::shared_ptr<input::InputLinkState> to)
        : m_to(std::move(to)), m_thread([this] { carry(); }) {}
    ~ThreadWire() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec,
                                            std::span<const std::uint8_t> body) override {
        {
            std::lock_guard lock(m_mutex);
            m_frames.emplace_back(codec, std::vector<std::uint8_t>(body.begin(), body.end()));
        }
        m_wake.notify_one();
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }

private:
    void carry() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_frames.empty(); });
            if (m_frames.empty()) return;
            auto [codec, body] = std::move(m_frames.front());
            m_frames.pop_front();
            lock.unlock();
            m_to->queue(1, codec, body);
            lock.lock();
        }
    }

    std::shared_ptr<input::InputLinkState> m_to;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::uint8_t, std::vector<std::uint8_t>>> m_frames;
    bool m_stop = false;
    std::thread m_thread;
};

// Both sessions on one worker of their own, frames arriving from another thread, and a session
// ending while a stream of keys is in flight: the controlled side injects what came once, in the
// order sent, and its end releases everything.
TEST(KvmLinkRoad, KeysInFlightWhenASessionEndsArriveOnceInOrderAndAreReleased) {
    enum class Ends { Controlling, Controlled };
    for (const Ends ends : {Ends::Controlling, Ends::Controlled}) {
        SCOPED_TRACE(ends == Ends::Controlling ? "the controlling side ends" : "the controlled side ends");
        std::string error;
        auto worker = core::ctx::Runtime::start({.thread_name = "kvm-test", .workers = 1}, &error);
        ASSERT_TRUE(worker) << error;
        auto a = input::input_chan_open(922, 5);
        auto b = input::input_chan_open(911, 5);
        auto to_b = std::make_shared<ThreadWire>(b->state);
        auto to_a = std::make_shared<ThreadWire>(a->state);
        a->state->fill(1, {to_b, 3});
        b->state->fill(1, {to_a, 3});

        Posted controlling, controlled;
        auto [plane_a, plane_b] = open_linked(controlling, controlled, a, b, worker->handle());
        ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::SessionStarted>().empty(); }));
        ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::SessionStarted>().empty(); }));

        std::vector<ki::InputMsg> sent;
        for (std::uint16_t i = 0; i < 600; ++i) {
            const auto usage = static_cast<std::uint16_t>(0x04 + i % 26);
            const std::vector<ki::InputMsg> press{ki::Key{7, usage, ki::k_key_down}, ki::Key{7, usage, 0}};
            // Once the controlled side ended, the controlling one may refuse more.
            const bool queued = plane_a(ctl::PlaneBatch{press});
            ASSERT_TRUE(queued || ends == Ends::Controlled);
            if (queued) sent.insert(sent.end(), press.begin(), press.end());
            if (i == 300 && ends == Ends::Controlled) {
                ASSERT_TRUE(plane_b(ctl::PlaneClose{0}));
            }
        }
        if (ends == Ends::Controlling) {
            ASSERT_TRUE(plane_a(ctl::PlaneClose{3}));
            // Everything sent before the close arrives, the End last.
            ASSERT_TRUE(eventually([&] { return controlled.input().size() >= sent.size() + 1; }));
            (void)plane_b(ctl::PlaneClose{0});
        } else {
            (void)plane_a(ctl::PlaneClose{3});
        }
        ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::EndControl>().empty(); }));
        ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::EndControl>().empty(); }));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(controlled.mutex);
            return !controlled.injected.empty() &&
                   std::holds_alternative<core::kvm::inject::InjectReset>(controlled.injected.back());
        }));

        auto got = controlled.input();
        if (ends == Ends::Controlling) {
            ASSERT_EQ(got.size(), sent.size() + 1);
            EXPECT_EQ(got.back(), ki::InputMsg(ki::End{3}));
            got.pop_back();
            EXPECT_EQ(got, sent);
        } else {
            // A prefix of what was sent: nothing lost in between, repeated or out of order.
            ASSERT_LE(got.size(), sent.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
        }
        // The end's release comes after the last input: nothing is injected once it ran.
        std::lock_guard lock(controlled.mutex);
        const auto reset = std::find_if(controlled.injected.rbegin(), controlled.injected.rend(), [](const auto& c) {
            return std::holds_alternative<core::kvm::inject::InjectReset>(c);
        });
        EXPECT_TRUE(std::none_of(controlled.injected.rbegin(), reset, [](const auto& c) {
            return std::holds_alternative<core::kvm::inject::InjectInput>(c);
        }));
    }
}

}  // namespace
}  // namespace kvm_link_road_test
