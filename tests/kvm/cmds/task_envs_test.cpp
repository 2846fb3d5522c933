// The running application's side of the control request and the connect task: events to the main
// window, the notification in the interface language, the device cache, the key pins, the mode, and
// the safe answers while the controller or the input side is missing (no watcher: no control).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/task_envs.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "tests/support/app_harness.hpp"

namespace kvm_task_envs_test {
namespace {

using namespace velorn;
using nlohmann::json;

TEST(KvmTaskEnvs, ControlRequestSide) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    auto env = app::kvm::kvm_control_env_of(h.app(), kvm);
    // Without the controller nothing is busy; without the input side no watcher starts.
    EXPECT_FALSE(env.busy_check(5));
    auto watch = env.emergency_watch_start();
    ASSERT_FALSE(watch);
    core::ctx::Key32 key{};
    EXPECT_EQ(env.grant_check(5, key), core::grants::GrantCheck::NotGranted);

    env.device_cache_set({json{{"deviceId", 5}}});
    EXPECT_EQ(kvm->device_list().size(), 1u);
    core::kvm::session::kvm_refuse_incoming(env, 5, "Desk", "not_granted");
    const auto notices = h.shell().emitted_named("kvm:notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].window, "main");
    EXPECT_EQ(notices[0].payload, R"({"code":"incoming_refused","deviceId":5,"name":"Desk","reason":"not_granted"})");

    app::lib::set_ui_lang("en");
    env.notify_no_emergency();
    app::lib::set_ui_lang("tr");
    env.notify_no_emergency();
    const auto shown = h.shell().notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Control request refused");
    EXPECT_NE(shown[0].second.find("(Ctrl+Alt+Shift+F12)"), std::string::npos);
    EXPECT_EQ(shown[1].first, "Kontrol isteği reddedildi");

    // The hooks, once there, decide.
    app::kvm::KvmControllerHooks hooks;
    hooks.incoming_busy = [](std::int64_t id) { return id == 5 ? std::optional<std::string>("stopped") : std::nullopt; };
    kvm->set_hooks(hooks);
    EXPECT_EQ(env.busy_check(5), "stopped");
    EXPECT_FALSE(env.busy_check(6));
}

TEST(KvmTaskEnvs, ConnectSide) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    auto env = app::kvm::kvm_connect_env_of(kvm);
    core::ctx::Key32 first{};
    first.fill(1);
    core::ctx::Key32 other{};
    other.fill(2);
    EXPECT_EQ(env.key_pin(8, "Desk", first), 0);  // pinned now
    EXPECT_EQ(env.key_pin(8, "Desk", first), 1);
    EXPECT_EQ(env.key_pin(8, "Desk", other), 2);  // no newer grant: the pinned key stays
    EXPECT_EQ(kvm->keys_copy().check(8, first), core::kvm::session::KeyState::Same);
    EXPECT_FALSE(env.input_granted(8));
    EXPECT_EQ(env.mode(), "auto");
    auto s = kvm->settings();
    s.mode = "relay";
    kvm->set_settings(s);
    EXPECT_EQ(env.mode(), "relay");
    EXPECT_FALSE(env.link_open(8));  // no link session without the controller's hook
}

}  // namespace
}  // namespace kvm_task_envs_test
