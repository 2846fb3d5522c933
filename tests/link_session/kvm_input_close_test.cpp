// A keyboard-and-mouse session over the input channel of two live link sessions, the controlled side
// injecting through its "kvm-inject" thread: once the controlled side closes its link session, the
// frames still waiting for its session reader are not injected, and what was held comes up.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/kvm/inject_start.hpp"
#include "app/src/kvm/link_channels.hpp"
#include "app/src/kvm/link_road.hpp"
#include "app/src/kvm/relay_open.hpp"
#include "app/src/link/chan/input/input_link.hpp"
#include "core/src/link/session/session_close.hpp"
#include "platform/fake/recording_injector.hpp"
#include "tests/link_session/session_pair.hpp"
#include "tests/support/posted_events.hpp"

namespace velorn::test::session_pair {
namespace kvm_input_close_test {

namespace ctl = core::kvm::ctl;
namespace ki = core::kvm::input;
namespace kr = core::kvm::relay;
namespace input = app::link::chan::input;

using Posted = velorn::test::PostedEvents<ctl::KvmEvent>;

// Takes every input channel the peer opens; the transport of the last one.
struct TakeAll final : input::InputAcceptor {
    std::optional<core::link::caps_registry::Cap> decide(const ls::PeerRecord&, const ls::PeerKey&) override {
        return std::nullopt;
    }
    void start(const ls::ChanContext&, std::shared_ptr<input::InputTransport> transport) override {
        std::lock_guard lock(mutex);
        last = std::move(transport);
    }
    std::shared_ptr<input::InputTransport> taken() {
        std::lock_guard lock(mutex);
        return last;
    }
    std::mutex mutex;
    std::shared_ptr<input::InputTransport> last;
};

class KvmInputClose : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_rig = Rig::start(); }
    static void TearDownTestSuite() { s_rig.reset(); }
    static std::unique_ptr<Rig> s_rig;
};
std::unique_ptr<Rig> KvmInputClose::s_rig;

bool has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST_F(KvmInputClose, FramesWaitingWhenThisSideClosesItsLinkAreNotInjectedAndHeldInputComesUp) {
    const struct {
        ls::CloseCause cause;
        const char* reason;
    } cases[] = {
        {ls::CloseCause::local(), "link_closed"},
        {ls::CloseCause::emergency(), "user_stopped"},
        {ls::CloseCause::session_ended("revoked"), "link_closed"},
    };
    auto acceptor = std::make_shared<TakeAll>();
    input::input_set_acceptor(acceptor);
    for (const auto& c : cases) {
        SCOPED_TRACE(ls::close_cause_debug(c.cause));
        PairOptions options;
        // The close pause is long enough that whatever the controlled side's reader takes in it shows.
        options.timings.close_pause = 1s;
        std::string why;
        auto pair = make_pair(*s_rig, options, &why);
        ASSERT_TRUE(pair) << why;
        pair->b.context->register_service(input::input_channel_service());

        // A (100) opens the input channel to B (200) as the controlling device's link open does.
        auto a_in = input::input_chan_open(200, 0);
        {
            std::lock_guard lock(acceptor->mutex);
            acceptor->last.reset();
        }
        ASSERT_TRUE(run(pair->a.session->open_channel(1, "", input::input_outgoing_handler(a_in->state))));
        ASSERT_TRUE(eventually([&] { return acceptor->taken() != nullptr; }));
        auto b_in = acceptor->taken();

        std::string error;
        auto worker_b = core::ctx::Runtime::start({.thread_name = "kvm-b", .workers = 1}, &error);
        ASSERT_TRUE(worker_b) << error;
        auto injected = std::make_shared<platform::fake::RecordingInjector::Shared>();
        Posted controlling, controlled;
        app::kvm::RelayLine line_b = app::kvm::kvm_relay_line();
        app::kvm::InjectOpen inject;
        inject.session_id = "link-100-1";
        inject.desktop = {0, 0, 1920, 1080};
        inject.monitors = {inject.desktop};
        inject.post = controlled.post();
        inject.to_peer = line_b.sender;
        inject.injector = [injected]() -> std::expected<std::unique_ptr<platform::input::Injector>, std::string> {
            return std::make_unique<platform::fake::RecordingInjector>(injected);
        };
        auto injecting = app::kvm::kvm_inject_start(std::move(inject));
        ASSERT_TRUE(injecting) << injecting.error().text();

        const auto args = [](kr::Role role, kr::LinkRoad road) {
            app::kvm::RelayOpenArgs x;
            x.session_id = "link-100-1";
            x.role = role;
            x.target = std::move(road);
            x.controller_id = 100;
            x.controlled_id = 200;
            x.desktop = {0, 0, 1920, 1080};
            return x;
        };
        auto res = args(kr::Role::responder, app::kvm::kvm_link_road(b_in));
        res.inject = injecting->sink;
        auto plane_b = app::kvm::kvm_relay_open(std::move(res), std::move(line_b),
                                                {controlled.post(), nullptr, worker_b->handle()});
        auto plane_a = app::kvm::kvm_relay_open(args(kr::Role::initiator, app::kvm::kvm_link_road(a_in)),
                                                app::kvm::kvm_relay_line(), {controlling.post(), nullptr, {}});
        ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::SessionStarted>().empty(); }));
        ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::SessionStarted>().empty(); }));

        // A key and a button go down on B.
        ASSERT_TRUE(plane_a(ctl::PlaneBatch{{ki::Enter{ki::k_side_none, 0, 0, 0, ki::Point{100, 100}},
                                             ki::Key{7, 0x04, ki::k_key_down}, ki::Button{1, true}}}));
        std::vector<std::string> calls;
        ASSERT_TRUE(eventually([&] {
            auto more = injected->take();
            calls.insert(calls.end(), more.begin(), more.end());
            return has(calls, "key 4 down") && has(calls, "button 1 down");
        }));

        // B's session reader is held while more of A's input reaches B's channel.
        std::promise<void> held, release;
        boost::asio::post(worker_b->handle().io(), [&held, gate = release.get_future()] {
            held.set_value();
            gate.wait();
        });
        held.get_future().wait();
        const auto waiting = b_in->state->waiting_bytes();
        std::vector<ki::InputMsg> later{ki::Key{7, 0x05, ki::k_key_down}};
        later.resize(61, ki::Mods{0, 0});
        ASSERT_TRUE(plane_a(ctl::PlaneBatch{later}));
        ASSERT_TRUE(eventually([&] { return b_in->state->waiting_bytes() >= waiting + 120; }));

        // B closes its link session; A hears of it before B's reader goes on.
        auto closed = core::ctx::core_spawn(pair->b.session->close(c.cause));
        ASSERT_TRUE(eventually([&] { return pair->a.session->closing.load(); }));
        release.set_value();

        ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::EndControl>().empty(); }));
        EXPECT_EQ(controlled.of<ctl::ev::EndControl>().at(0).reason, c.reason);
        ASSERT_TRUE(eventually([&] {
            auto more = injected->take();
            calls.insert(calls.end(), more.begin(), more.end());
            return has(calls, "key 4 up") && has(calls, "button 1 up");
        }));
        injecting->finish();
        auto rest = injected->take();
        calls.insert(calls.end(), rest.begin(), rest.end());
        EXPECT_FALSE(has(calls, "key 5 down")) << "input that waited when B closed was injected";

        (void)plane_a(ctl::PlaneClose{0});
        (void)plane_b(ctl::PlaneClose{0});
        ASSERT_TRUE(closed.join());
    }
}

// An accepted channel whose controlled session could not open is closed on the link: when this
// computer cannot produce input the peer reads it as "busy" (it does not try again), any other failure
// as a plain end.
TEST_F(KvmInputClose, AChannelThatCannotInjectClosesAsARefusal) {
    const struct {
        const char* code;
        const char* peer_reads;
    } cases[] = {
        {"input_refused", "busy"},
        {"closed", "link_closed"},
    };
    auto acceptor = std::make_shared<TakeAll>();
    input::input_set_acceptor(acceptor);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string why;
        auto pair = make_pair(*s_rig, PairOptions{}, &why);
        ASSERT_TRUE(pair) << why;
        pair->b.context->register_service(input::input_channel_service());
        auto a_in = input::input_chan_open(200, 0);
        {
            std::lock_guard lock(acceptor->mutex);
            acceptor->last.reset();
        }
        ASSERT_TRUE(run(pair->a.session->open_channel(1, "", input::input_outgoing_handler(a_in->state))));
        ASSERT_TRUE(eventually([&] { return acceptor->taken() != nullptr; }));

        app::kvm::kvm_link_close_unopened(acceptor->taken()->state, Error{c.code, "no_display"});
        auto road = app::kvm::kvm_link_road(a_in);
        ASSERT_TRUE(eventually([&] { return input::input_chan_close_reason(*a_in->state).has_value(); }));
        EXPECT_EQ(road.close_state().first, c.peer_reads);
    }
}

// Accepts every input channel and leaves its start to the application's acceptor, which holds no
// accept record for it.
struct StartUnrecorded final : input::InputAcceptor {
    std::optional<core::link::caps_registry::Cap> decide(const ls::PeerRecord&, const ls::PeerKey&) override {
        return std::nullopt;
    }
    void start(const ls::ChanContext& channel, std::shared_ptr<input::InputTransport> transport) override {
        kvm->start(channel, std::move(transport));
    }
    std::shared_ptr<input::InputAcceptor> kvm = app::kvm::kvm_link_acceptor({});
};

TEST_F(KvmInputClose, AChannelOpenedWithoutItsAcceptIsClosedTowardThePeer) {
    input::input_set_acceptor(std::make_shared<StartUnrecorded>());
    std::string why;
    auto pair = make_pair(*s_rig, PairOptions{}, &why);
    ASSERT_TRUE(pair) << why;
    pair->b.context->register_service(input::input_channel_service());
    auto a_in = input::input_chan_open(200, 0);
    // Closed as it opens, before its acceptance goes out: the peer's open ends as a closed channel.
    auto opened = run(pair->a.session->open_channel(1, "", input::input_outgoing_handler(a_in->state)));
    ASSERT_FALSE(opened) << "the channel stays open at the peer";
    EXPECT_EQ(opened.error().kind, core::link::chan::ChanError::Kind::Closed);
}

// A session controlled over the link that ends here closes its channel on the link as a plain end:
// the peer hears of it without having to close the channel itself.
TEST_F(KvmInputClose, AControlledSessionThatEndsClosesItsChannelOnTheLink) {
    auto acceptor = std::make_shared<TakeAll>();
    input::input_set_acceptor(acceptor);
    std::string why;
    auto pair = make_pair(*s_rig, PairOptions{}, &why);
    ASSERT_TRUE(pair) << why;
    pair->b.context->register_service(input::input_channel_service());
    auto a_in = input::input_chan_open(200, 0);
    ASSERT_TRUE(run(pair->a.session->open_channel(1, "", input::input_outgoing_handler(a_in->state))));
    ASSERT_TRUE(eventually([&] { return acceptor->taken() != nullptr; }));

    Posted controlled;
    app::kvm::RelayOpenArgs args;
    args.session_id = "link-100-1";
    args.role = kr::Role::responder;
    args.target = app::kvm::kvm_link_road(acceptor->taken());
    args.controller_id = 100;
    args.controlled_id = 200;
    args.desktop = {0, 0, 1920, 1080};
    args.inject = [](core::kvm::inject::InjectCmd) {};
    auto plane_b = app::kvm::kvm_relay_open(std::move(args), app::kvm::kvm_relay_line(), {controlled.post(), nullptr, {}});
    ASSERT_TRUE(plane_b(ctl::PlaneClose{0}));
    ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::EndControl>().empty(); }));
    ASSERT_TRUE(eventually([&] { return input::input_chan_close_reason(*a_in->state).has_value(); }))
        << "the channel stays open at the peer";
    EXPECT_EQ(app::kvm::kvm_link_road(a_in).close_state(), (std::pair<std::string, std::string>{"link_closed", "peer 0"}));
}

}  // namespace kvm_input_close_test
}  // namespace velorn::test::session_pair
