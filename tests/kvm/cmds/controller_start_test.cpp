// The controller in the running application: the commands reach it, its events reach the main
// window, its status is the status command's answer, and the exit ends it.

#include "app/src/kvm/controller_start.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/shutdown.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "tests/kvm/cmds/kvm_road.hpp"
#include "tests/support/app_harness.hpp"

namespace kvm_controller_start_test {
namespace {

using namespace velorn;
using nlohmann::json;

using test::kvm_road::still_capture_ports;

TEST(KvmControllerStart, CommandsReachTheControllerAndItsEventsTheMainWindow) {
    test::AppHarness h;
    auto shared = app::kvm::kvm_controller_start(h.app(), still_capture_ports());
    ASSERT_TRUE(shared);
    EXPECT_EQ(app::kvm::kvm_controller_start(h.app(), still_capture_ports()), shared);  // once per process

    EXPECT_TRUE(h.call("kvm_emergency_stop").resolved);
    // The status query is answered after the stop was handled (one event at a time, in order).
    const auto status = h.call("kvm_status");
    ASSERT_TRUE(status.resolved) << status.json;
    const json s = json::parse(status.json);
    EXPECT_EQ(s["platform"], "linux");
    EXPECT_TRUE(s["edgePausedUntil"].is_number());
    const auto notices = h.shell().emitted_named("kvm:notice");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(json::parse(notices.back().payload)["code"], "emergency");
    EXPECT_FALSE(h.shell().notifications().empty());

    EXPECT_TRUE(h.call("kvm_emergency_rearm").resolved);
    EXPECT_TRUE(json::parse(h.call("kvm_status").json)["edgePausedUntil"].is_null());

    // Switching while sharing is off is the controller's refusal.
    const auto sw = h.call("kvm_switch", R"({"deviceId": 5})");
    EXPECT_FALSE(sw.resolved);
    EXPECT_NE(sw.json.find("disabled"), std::string::npos) << sw.json;
}

TEST(KvmControllerStart, ARefreshOfTheMonitorsIsTheControllersReadAndTellsTheMainWindow) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    std::vector<core::kvm::session::ScreenDto> screens = {{"DP-1", std::nullopt, 0, 0, 1920, 1080, std::nullopt}};
    std::mutex screens_mutex;
    app::kvm::KvmInputHooks input;
    input.local_monitors = [&] {
        std::lock_guard lock(screens_mutex);
        return screens;
    };
    kvm->set_input_hooks(input);
    ASSERT_TRUE(app::kvm::kvm_controller_start(h.app(), still_capture_ports()));
    EXPECT_EQ(h.call("kvm_monitors", R"({"refresh": true})").json, R"([{"x":0,"y":0,"w":1920,"h":1080,"id":"DP-1"}])");
    ASSERT_EQ(h.shell().emitted_named("kvm:monitors").size(), 1U);
    {
        std::lock_guard lock(screens_mutex);
        screens.push_back({"HDMI-1", std::nullopt, 1920, 0, 1280, 1024, 1.5});
    }
    EXPECT_EQ(json::parse(h.call("kvm_monitors", R"({"refresh": true})").json).size(), 2U);
    const auto told = h.shell().emitted_named("kvm:monitors");
    ASSERT_EQ(told.size(), 2U);
    EXPECT_EQ(json::parse(told.back().payload)[1]["id"], "HDMI-1");
    // Without the refresh the list comes straight from the input side, and nothing is told.
    EXPECT_EQ(json::parse(h.call("kvm_monitors").json).size(), 2U);
    EXPECT_EQ(h.shell().emitted_named("kvm:monitors").size(), 2U);
    app::kvm::kvm_controller_stop(h.app());
    EXPECT_EQ(json::parse(h.call("kvm_monitors", R"({"refresh": true})").json).size(), 2U);
}

TEST(KvmControllerStart, APeersRequestIsTheControllersAdmission) {
    test::AppHarness h;
    ASSERT_TRUE(app::kvm::kvm_controller_start(h.app(), still_capture_ports()));
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    const auto busy = kvm->hooks().incoming_busy;
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy(7), std::nullopt);
    // The user stopped device 7 here: its requests wait; another device's do not.
    EXPECT_TRUE(h.call("kvm_disconnect", R"({"deviceId": 7})").resolved);
    EXPECT_EQ(busy(7), "stopped");
    EXPECT_EQ(busy(8), std::nullopt);
    // Without a running controller nothing is decided here.
    app::kvm::kvm_controller_stop(h.app());
    EXPECT_EQ(busy(7), std::nullopt);
}

TEST(KvmControllerStart, TheEmergencysLocalStepsRunAfterTheControllerEnded) {
    test::AppHarness h;
    auto shared = app::kvm::kvm_controller_start(h.app(), still_capture_ports());
    std::vector<core::kvm::ctl::PlaneCommand> sent;
    shared->channel = [&](core::kvm::ctl::PlaneCommand c) {
        sent.push_back(std::move(c));
        return true;
    };
    shared->route.state.target = 4;
    app::kvm::kvm_controller_stop(h.app());
    EXPECT_FALSE(h.call("kvm_emergency_stop").resolved);  // "closed"
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<core::kvm::ctl::PlaneClose>(sent[1]));
    EXPECT_FALSE(shared->route.state.target);
    EXPECT_TRUE(shared->route.state.paused_until);
}

TEST(KvmControllerStart, TheExitEndsTheController) {
    test::AppHarness h;
    ASSERT_TRUE(app::kvm::kvm_controller_start(h.app(), still_capture_ports()));
    app::kvm::kvm_controller_stop(h.app());
    EXPECT_FALSE(app::kvm::kvm_controller_post(h.app(), core::kvm::ctl::ev::Refresh{}));
    EXPECT_FALSE(h.call("kvm_emergency_stop").resolved);  // "closed"
}

}  // namespace
}  // namespace kvm_controller_start_test
