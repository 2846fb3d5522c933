#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/ext/devices/device_perms.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace device_perms_test {

using Permission = shell::WebViewHooks::Permission;
using Decision = shell::WebViewHooks::Decision;

class DevicePerms : public BridgeTest {
  protected:
    Decision ask(const std::string& label, Permission kind) {
        return app::ext::devices_on_permission_request(harness->app(), label, kind);
    }
};

TEST_F(DevicePerms, RegisteredFramesDecideAndEveryFrameOfTheWindowCounts) {
    EXPECT_EQ(ask("scene-1", Permission::Camera), Decision::Default);
    EXPECT_EQ(ask("main", Permission::Location), Decision::Deny);
    EXPECT_EQ(ask("main", Permission::ScreenCapture), Decision::Deny);
    const auto widget = frame_key("acme.bridge", "widget");
    EXPECT_EQ(call("ext_device_frame", OJson{{"extId", "acme.bridge"}, {"key", widget}, {"open", true}}).json,
              R"("çerçeve anahtarı geçersiz")");
    const auto page = frame_key("acme.bridge");
    EXPECT_EQ(call("ext_device_frame", OJson{{"extId", "acme.bridge"}, {"key", page}, {"open", true}}, "pip-other").json,
              R"("yalnız ana pencere")");
    EXPECT_TRUE(call("ext_device_frame", OJson{{"extId", "acme.bridge"}, {"key", page}, {"open", true}}).resolved);
    // acme.bridge holds precise location but no camera; the widget frame is the same extension's.
    EXPECT_EQ(ask("main", Permission::Location), Decision::Allow);
    EXPECT_EQ(harness->shell().emitted_named("ext:device-use").back().payload,
              R"({"label":"main","kind":"location.precise","exts":["acme.bridge"]})");
    EXPECT_EQ(ask("main", Permission::Camera), Decision::Default);
    EXPECT_EQ(ask("pip-acme_bridge", Permission::Location), Decision::Deny);
    // Another extension's frame in the same window could be the one asking: no grant for the window.
    const auto plain = frame_key("acme.plain");
    EXPECT_EQ(ask("main", Permission::Location), Decision::Deny);
    // Closing the frame's device use ends what it allowed.
    EXPECT_TRUE(call("ext_device_frame", OJson{{"extId", "acme.bridge"}, {"key", page}, {"open", false}}).resolved);
    EXPECT_EQ(ask("main", Permission::Location), Decision::Deny);
    EXPECT_TRUE(call("ext_capture_stop", OJson{{"extId", "acme.bridge"}}).resolved);
    EXPECT_EQ(harness->shell().emitted_named("ext:device-stop").back().payload, R"({"extId":"acme.bridge"})");
    (void)plain;
}

// The user stopped one extension's capture: its frames hear it, another extension's window does not.
TEST_F(DevicePerms, ACaptureStopReachesOnlyTheWindowsOfItsExtension) {
    for (const char* label : {"pip-acme_bridge", "pip-acme_plain"}) {
        shell::WindowSpec spec;
        spec.label = label;
        ASSERT_TRUE(harness->shell().open_window(spec));
    }
    harness->shell().clear_events();
    EXPECT_TRUE(call("ext_capture_stop", OJson{{"extId", "acme.bridge"}}).resolved);
    std::vector<std::string> reached;
    for (const auto& e : harness->shell().emitted_named("ext:device-stop")) {
        EXPECT_EQ(e.payload, R"({"extId":"acme.bridge"})");
        reached.push_back(e.window);
    }
    std::sort(reached.begin(), reached.end());
    EXPECT_EQ(reached, (std::vector<std::string>{"main", "pip-acme_bridge"}));
    // From another extension's window nothing is sent at all.
    harness->shell().clear_events();
    EXPECT_TRUE(call("ext_capture_stop", OJson{{"extId", "acme.bridge"}}, "pip-acme_plain").resolved);
    EXPECT_TRUE(harness->shell().emitted_named("ext:device-stop").empty());
}

TEST_F(DevicePerms, LocationSessionsServeTheirOwnExtension) {
    const auto page = frame_key("acme.bridge");
    EXPECT_EQ(call("ext_location_begin", OJson{{"extId", "acme.plain"}, {"key", page}}).json,
              R"j({"code":"permission_required","message":"Bu işlem için location.approximate izni gerekli","permission":"location.approximate"})j");
    EXPECT_EQ(call("ext_location_begin", OJson{{"extId", "acme.bridge"}, {"key", "nope"}}).resolved, false);
    const auto begun = call("ext_location_begin", OJson{{"extId", "acme.bridge"}, {"key", page}});
    ASSERT_TRUE(begun.resolved) << begun.json;
    const auto session = nlohmann::json::parse(begun.json);
    EXPECT_EQ(session["level"], "precise");
    EXPECT_EQ(ask("main", Permission::Location), Decision::Allow);
    EXPECT_EQ(ask("pip-acme_bridge", Permission::Location), Decision::Deny);
    // With another extension's frame shown, the position would reach it too.
    (void)frame_key("acme.plain");
    EXPECT_EQ(ask("main", Permission::Location), Decision::Deny);
    EXPECT_TRUE(call("ext_location_end", OJson{{"ticket", session["ticket"]}}).resolved);
    // Sixteen sessions at most: the seventeenth pushes the first out, whose ticket allows nothing now.
    std::vector<std::string> tickets;
    for (int i = 0; i < 17; ++i)
        tickets.push_back(nlohmann::json::parse(call("ext_location_begin", OJson{{"extId", "acme.bridge"}, {"key", page}}).json)["ticket"]);
    for (std::size_t i = 1; i < tickets.size(); ++i) call("ext_location_end", OJson{{"ticket", tickets[i]}});
    {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->frames, [](const auto& kv) { return kv.second.ext_id == "acme.plain"; });
    }
    EXPECT_EQ(ask("main", Permission::Location), Decision::Deny);
}

}  // namespace device_perms_test
}  // namespace velorn::test_ext_bridge
