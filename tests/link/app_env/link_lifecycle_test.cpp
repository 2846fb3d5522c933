// The link services end with their application: the exit stops the capability publisher, and what
// the core holds of an application (its environment object) leaves with it, so a later application
// of the same process is the one the core reaches.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/link/link_data_dir.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "core/src/link/caps_registry/registry.hpp"
#include "tests/support/app_harness.hpp"

namespace link_lifecycle_test {
namespace {

using velorn::core::link::caps_registry::caps_registry_state;
using velorn::test::AppHarness;
namespace ctx = velorn::core::ctx;

// The application the core's environment object reaches, if any.
std::shared_ptr<void> host_app() {
    auto host = ctx::core_host();
    return host ? host->env_as_any() : nullptr;
}

TEST(LinkLifecycle, ExitStopsThePublisherAndTheEndWithdrawsTheApplication) {
    {
        AppHarness h;
        EXPECT_EQ(host_app(), h.application().app_handle());
        EXPECT_TRUE(caps_registry_state()) << "the publisher runs once the link services started";
        h.shell().finish_exit();
        EXPECT_FALSE(caps_registry_state()) << "the exit stopped the publisher";
    }
    EXPECT_FALSE(host_app());
    // The core's events after the application went reach nothing (no crash).
    ctx::core_emit("link:caps", nlohmann::json{{"deviceId", nullptr}});

    AppHarness second;
    EXPECT_EQ(host_app(), second.application().app_handle());
    EXPECT_TRUE(caps_registry_state()) << "a later application starts its own publisher";
    EXPECT_TRUE(second.app().feature_hooks().publish_local_caps);
    ctx::core_emit("velorn:test-event", nlohmann::json{{"n", 1}});
    EXPECT_EQ(second.shell().emitted_named("velorn:test-event").size(), 1u);
}

TEST(LinkLifecycle, StoppingTwiceAndEndingWithoutAnExitAreQuiet) {
    {
        AppHarness h;
        h.application().stop();
        EXPECT_FALSE(caps_registry_state());
        EXPECT_FALSE(host_app());
        h.application().stop();
    }
    EXPECT_FALSE(host_app());
}

TEST(LinkLifecycle, ALaterApplicationLeavesWhatAnEarlierOneStartedAlone) {
    AppHarness first;
    const auto state = caps_registry_state();
    ASSERT_TRUE(state);
    {
        AppHarness second;  // the first one still runs: the publisher and the host stay the first's
        EXPECT_EQ(host_app(), first.application().app_handle());
        second.shell().finish_exit();
        second.application().stop();
    }
    EXPECT_EQ(caps_registry_state(), state) << "the second application stopped the first one's publisher";
    EXPECT_EQ(host_app(), first.application().app_handle());
    first.application().stop();
    EXPECT_FALSE(caps_registry_state());
}

}  // namespace
}  // namespace link_lifecycle_test

namespace link_data_dir_case {
namespace {

TEST(LinkDataDir, TheApplicationDataFolderItselfIsTheLinkFolder) {
    velorn::test::AppHarness h;
    const auto folder = velorn::app::link::link_data_dir(h.app()).value();
    EXPECT_EQ(folder, h.app().dirs().data);
    EXPECT_NE(folder.filename(), "velorn-link");
    EXPECT_EQ(velorn::core::link::start::link_data_folder(), folder);
}

}  // namespace
}  // namespace link_data_dir_case
