// The registration as the application starts it: the switches come from the stored settings, the
// screens, the desktop bounds and the layout load from the input side (a test double of it here).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/registration_task.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/grants/api_context.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace kvm_registration_env_test {
namespace {

using namespace velorn;
using nlohmann::json;

TEST(KvmRegistrationEnv, TakesTheSettingsAndTheInputSide) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    const struct {
        bool enabled, controllable, published;
    } switches[] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const auto& c : switches) {
        core::kvm::session::Settings s = kvm->settings();
        s.enabled = c.enabled;
        s.controllable = c.controllable;
        s.published = c.published;
        kvm->set_settings(s);
        auto env = app::kvm::kvm_registration_env_of(kvm);
        const auto got = env.switches();
        EXPECT_EQ(got.enabled, c.enabled);
        EXPECT_EQ(got.controllable, c.controllable);
    }

    // Without the input side: no screens, the stand-in screen from empty bounds, no layout.
    auto bare = app::kvm::kvm_registration_env_of(kvm);
    EXPECT_TRUE(bare.monitors().empty());
    EXPECT_FALSE(bare.layout_load);

    app::kvm::KvmInputHooks input;
    input.local_monitors = [] { return std::vector<core::kvm::session::ScreenDto>{{"eDP-1", std::nullopt, 0, 0, 1366, 768, 1.0}}; };
    input.desktop_bounds = [] { return core::kvm::session::DesktopBounds{0, 0, 1366, 768}; };
    input.layout_load = [](const core::grants::ApiContext& client) {
        return core::ctx::Pending<Result<json>>::ready(json{{"version", 4}, {"deviceId", client.device_id}});
    };
    kvm->set_input_hooks(input);
    auto env = app::kvm::kvm_registration_env_of(kvm);
    ASSERT_EQ(env.monitors().size(), 1u);
    EXPECT_EQ(env.monitors()[0].id, "eDP-1");
    EXPECT_EQ(env.desktop().w, 1366);
    ASSERT_TRUE(env.layout_load);
    core::kvm::session::KvmApiClient client;
    client.device_id = 42;
    auto loaded = test::core_task::run(env.layout_load(client));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (json{{"version", 4}, {"deviceId", 42}}));
}

}  // namespace
}  // namespace kvm_registration_env_test
