#include <gtest/gtest.h>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace device_check_test {

using namespace std::chrono_literals;
using testing::CtlFixture;

nlohmann::ordered_json layout_of(int devices) {
    nlohmann::ordered_json placed = nlohmann::ordered_json::object();
    for (int i = 1; i <= devices; ++i) {
        placed[std::to_string(i)] = {{"x", 100 * (i - 1)}, {"y", 0}, {"w", 100}, {"h", 100}};
    }
    return {{"version", 1}, {"layout", {{"devices", placed}}}};
}

nlohmann::json peer(std::int64_t id) {
    return {{"deviceId", id}, {"online", true}, {"caps", {{"controllable", true}}}, {"publicKey", "AAAA"}};
}

// The refreshes the 1 s ticks ask for over `seconds` from the controller's start.
int refreshes_over(CtlFixture& f, int seconds) {
    const int before = f.device_refreshes;
    for (int i = 0; i < seconds; ++i) {
        f.clock.advance(1s);
        f.ctl->tick_second();
    }
    return f.device_refreshes - before;
}

TEST(KvmDeviceCheck, EveryThirtySecondsWithThreePlacedDevicesOrAPeerOutOfReach) {
    const struct {
        const char* name;
        bool enabled;
        int placed;
        std::function<void(nlohmann::json&)> change;  // applied to device 2's record
        int in_29s, in_30s, in_60s;
    } cases[] = {
        {"three placed", true, 3, nullptr, 0, 1, 2},
        {"two placed, all reachable", true, 2, nullptr, 0, 0, 0},
        {"offline peer", true, 2, [](nlohmann::json& d) { d["online"] = false; }, 0, 1, 2},
        {"peer not controllable", true, 2, [](nlohmann::json& d) { d["caps"]["controllable"] = false; }, 0, 1,
         2},
        {"peer without a key", true, 2, [](nlohmann::json& d) { d.erase("publicKey"); }, 0, 1, 2},
        {"sharing off", false, 3, [](nlohmann::json& d) { d["online"] = false; }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.shared->settings.enabled = c.enabled;
        f.ctl->handle(ev::LayoutChanged{layout_of(c.placed)});
        auto two = peer(2);
        if (c.change) c.change(two);
        {
            std::lock_guard lock(f.shared->devices_mutex);
            // This computer's own record never counts, whatever it says.
            f.shared->device_list = {nlohmann::json{{"deviceId", 1}, {"online", false}}, two, peer(3)};
        }
        EXPECT_EQ(refreshes_over(f, 29), c.in_29s) << c.name;
        EXPECT_EQ(refreshes_over(f, 1), c.in_30s - c.in_29s) << c.name;
        EXPECT_EQ(refreshes_over(f, 30), c.in_60s - c.in_30s) << c.name;
    }
}

}  // namespace device_check_test
}  // namespace velorn::core::kvm::ctl
