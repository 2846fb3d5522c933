// What the application's relay opening decides by itself: this computer's hello from the desktop
// rectangle and the settings, and which controller events each relay event becomes.

#include <gtest/gtest.h>

#include "app/src/kvm/relay_open.hpp"

namespace kvm_relay_open_test {
namespace {

using namespace velorn;
namespace ctl = core::kvm_ctl;
namespace ki = core::kvm_input;
namespace kr = core::kvm_relay;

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

}  // namespace
}  // namespace kvm_relay_open_test
