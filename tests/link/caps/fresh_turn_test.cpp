// What a fresh re-check changes for the probes, and the WebRTC transport's TURN details.

#include <gtest/gtest.h>

#include <atomic>

#include "app/src/link/caps/desktop_probes.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "platform/fake/fixed_screen_system.hpp"

namespace caps_fresh_turn_test {
namespace {

using namespace velorn::core::link::caps_registry;
namespace app_caps = velorn::app::link::caps;

// A desktop that counts how often it is asked.
class CountingDesktop final : public velorn::platform::DesktopProbe {
public:
    velorn::platform::DisplayFacts display() const override {
        ++asked;
        return {true, {}, true, true, true, true, true};
    }
    std::vector<std::string> h264_encoders() const override { return {"x264"}; }
    velorn::platform::SoundFacts sound(std::chrono::milliseconds) const override { return {true, {}, "pulse", true, true}; }
    mutable std::atomic<int> asked{0};
};

TEST(FreshProbeRuns, GatherTheirOwnFactsOncePerRun) {
    velorn::core::link::session::LinkState state;
    auto desktop = std::make_shared<CountingDesktop>();
    app_caps::AppProbeEnv env;
    env.desktop = desktop;
    env.screen = std::make_shared<velorn::platform::screen::FixedScreenSystem>(
        std::vector<velorn::platform::screen::CaptureMonitor>{{"MON-3588ee", "screen", 0, 0, 1920, 1080, true}});
    app_caps::caps_register_app_probes(state, env);
    const PlatformInfo platform{"linux", "6.1.0", "x86_64", "x11", {}, {}};

    const auto first = probe_platform_caps(state.probes(), platform, nullptr, "0.3.9", 1);
    EXPECT_EQ(desktop->asked.load(), 1);  // every probe of a run shares one look
    EXPECT_TRUE(std::holds_alternative<CapSupported>(first.features.at(CapKey::ScreenSend)));
    probe_platform_caps(state.probes(), platform, nullptr, "0.3.9", 2);
    EXPECT_EQ(desktop->asked.load(), 1);  // a plain run right after reuses it
    probe_platform_caps(state.probes(), platform, nullptr, "0.3.9", 3, true);
    EXPECT_EQ(desktop->asked.load(), 2);  // a fresh run looks again, once
}

TEST(TransportRtc, TellsWhatTheServiceSaidAboutRelaying) {
    const StringMap base = {{"order", "host,srflx,relay"}, {"stack", "tg_owt"}};
    struct Case {
        const char* what;
        std::optional<TurnState> turn;
        StringMap extra;
    };
    const Case cases[] = {
        {"unknown", std::nullopt, {}},
        {"on", TurnState{true, std::nullopt}, {{"turn", "on"}}},
        {"on, a reason left over", TurnState{true, "not_granted"}, {{"turn", "on"}}},
        {"off without a reason", TurnState{false, std::nullopt}, {{"turn", "off"}}},
        {"off for a reason", TurnState{false, "not_granted"}, {{"turn", "off"}, {"turnReason", "not_granted"}}},
    };
    for (const auto& c : cases) {
        StringMap want = base;
        want.insert(c.extra.begin(), c.extra.end());
        EXPECT_EQ(transport_rtc_cap(std::nullopt, c.turn), Cap(CapSupported{want})) << c.what;
    }
    EXPECT_EQ(transport_rtc_cap("Operation not permitted", TurnState{true, std::nullopt}),
              Cap(CapUnsupported{{"udp_blocked", {{"error", "Operation not permitted"}}}, std::nullopt}));
}

}  // namespace
}  // namespace caps_fresh_turn_test
