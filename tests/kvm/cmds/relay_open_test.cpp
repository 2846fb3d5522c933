// What the application's relay opening decides by itself: this computer's hello from the desktop
// rectangle and the settings, and which controller events each relay event becomes.

#include <gtest/gtest.h>

#include "app/src/kvm/relay_open.hpp"

namespace kvm_relay_open_test {
namespace {

using namespace velorn;
namespace ctl = core::kvm::ctl;
namespace ki = core::kvm::input;
namespace kr = core::kvm::relay;

TEST(KvmRelayOpen, TheOwnHelloClampsTheDesktopToTheScreenRecord) {
    const struct {
        ctl::DesktopRect desktop;
        ki::ScreenRec screen;
    } cases[] = {
        {{0, 0, 1920, 1080}, {0, 1920, 1080, 0, 0, 100}},
        {{-1920, -200, 3840, 1280}, {0, 3840, 1280, -1920, -200, 100}},
        {{-40'000, 40'000, 70'000, 0}, {0, 65'535, 1, -32'768, 32'767, 100}},
        {{0, 0, -5, 65'536}, {0, 1, 65'535, 0, 0, 100}},
    };
    for (const auto& c : cases) {
        const auto hello = app::kvm::kvm_own_hello(c.desktop, false, false);
        EXPECT_EQ(hello.version, 1);
        ASSERT_EQ(hello.screens.size(), 1u);
        EXPECT_EQ(hello.screens[0], c.screen) << c.desktop.x << "," << c.desktop.y << " " << c.desktop.w << "x"
                                              << c.desktop.h;
    }
    EXPECT_EQ(app::kvm::kvm_own_hello({}, true, false).flags, ki::k_hello_controllable);
    EXPECT_EQ(app::kvm::kvm_own_hello({}, false, true).flags, ki::k_hello_clipboard);
    EXPECT_EQ(app::kvm::kvm_own_hello({}, true, true).flags, ki::k_hello_controllable | ki::k_hello_clipboard);
}

std::vector<std::size_t> kinds(const std::vector<ctl::KvmEvent>& events) {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
}

template <class T>
std::size_t kind() {
    return ctl::KvmEvent(T{}).index();
}

TEST(KvmRelayOpen, EachRelayEventBecomesTheControllersEvent) {
    const std::string sid = "s-1";
    EXPECT_TRUE(app::kvm::kvm_relay_events_for(sid, kr::EvWaiting{}).empty());
    EXPECT_TRUE(app::kvm::kvm_relay_events_for(sid, kr::EvHandshakeStarted{}).empty());
    EXPECT_EQ(kinds(app::kvm::kvm_relay_events_for(sid, kr::EvPeerHello{})),
              (std::vector{kind<ctl::ev::SessionEstablished>(), kind<ctl::ev::SessionStarted>()}));
    EXPECT_EQ(kinds(app::kvm::kvm_relay_events_for(sid, kr::EvPeerLeft{})),
              (std::vector{kind<ctl::ev::SessionLost>()}));

    // The whole round trip goes to the controller for the status record.
    const auto rtt = app::kvm::kvm_relay_events_for(sid, kr::EvRoundTrip{12});
    ASSERT_EQ(rtt.size(), 1u);
    EXPECT_EQ(std::get<ctl::ev::SessionRoundTrip>(rtt[0]).session_id, sid);
    EXPECT_EQ(std::get<ctl::ev::SessionRoundTrip>(rtt[0]).ms, 12u);

    const auto msgs = app::kvm::kvm_relay_events_for(sid, kr::EvMessages{{ki::End{3}}});
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = std::get<ctl::ev::SessionMessages>(msgs[0]);
    EXPECT_EQ(m.session_id, sid);
    EXPECT_EQ(m.msgs, (std::vector<ki::InputMsg>{ki::End{3}}));

    const struct {
        kr::RelayEvent event;
        const char* reason;
    } ends[] = {
        {kr::EvPeerQuiet{}, "timeout"},
        {kr::EvEnded{true, "revoked"}, "revoked"},
        {kr::EvEnded{false, "relay_not_allowed"}, "relay_not_allowed"},
    };
    for (const auto& e : ends) {
        const auto out = app::kvm::kvm_relay_events_for(sid, e.event);
        ASSERT_EQ(out.size(), 1u) << e.reason;
        const auto& end = std::get<ctl::ev::EndControl>(out[0]);
        EXPECT_EQ(end.session_id, sid);
        EXPECT_EQ(end.reason, e.reason);
    }
}

// A peer that sends faster than the controller handles: what the controller has not handled yet is
// bounded, by messages and by the bytes they carry; past either bound the session ends once.
TEST(KvmRelayOpen, APeerOutpacingTheControllerEndsItsSessionInsteadOfGrowingTheQueue) {
    const struct {
        const char* name;
        ki::InputMsg msg;
        std::size_t fit;
    } cases[] = {
        {"unknown kinds", ki::Unknown{200}, app::kvm::k_controller_backlog_messages},
        {"clipboard chunks", ki::ClipChunk{1, 0, std::vector<std::uint8_t>(ki::k_max_chunk_bytes)},
         app::kvm::k_controller_backlog_bytes / ki::k_max_chunk_bytes},
    };
    for (const auto& c : cases) {
        std::vector<ctl::KvmEvent> queued;  // a controller that handles nothing yet
        app::kvm::RelayOpenPorts ports;
        ports.post = [&](ctl::KvmEvent e) {
            queued.push_back(std::move(e));
            return true;
        };
        const auto sink = app::kvm::kvm_relay_event_sink("s-1", 7, ports);
        for (std::size_t i = 0; i < c.fit + 50; ++i) sink(kr::EvMessages{{c.msg}});
        ASSERT_EQ(queued.size(), c.fit + 1) << c.name;
        EXPECT_TRUE(std::holds_alternative<ctl::ev::SessionMessages>(queued[c.fit - 1])) << c.name;
        const auto* end = std::get_if<ctl::ev::EndControl>(&queued.back());
        ASSERT_NE(end, nullptr) << c.name;
        EXPECT_EQ(end->reason, "rate_limited");
        // The end itself still reaches the controller.
        sink(kr::EvEnded{false, "local_close"});
        EXPECT_TRUE(std::holds_alternative<ctl::ev::EndControl>(queued.back())) << c.name;
    }

    // A controller that keeps up hands every message on, however many.
    std::size_t handled = 0;
    app::kvm::RelayOpenPorts ports;
    ports.post = [&](ctl::KvmEvent e) {
        if (auto* m = std::get_if<ctl::ev::SessionMessages>(&e)) handled += m->msgs.size();
        return true;
    };
    const auto sink = app::kvm::kvm_relay_event_sink("s-2", 7, ports);
    for (std::size_t i = 0; i < 3 * app::kvm::k_controller_backlog_messages; ++i) sink(kr::EvMessages{{ki::Unknown{200}}});
    EXPECT_EQ(handled, 3 * app::kvm::k_controller_backlog_messages);
}

}  // namespace
}  // namespace kvm_relay_open_test
