// The application's start-up gives the platform record this machine's facts.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace platform_facts_test {

TEST(PlatformFacts, StartUpInstallsThisMachinesFacts) {
    AppHarness h;
    namespace caps = core::link::caps_registry;
    ASSERT_TRUE(caps::system_info());
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    core::link::session::LinkState state;
    const auto record = caps::local_platform_info(state, nullptr);
    EXPECT_EQ(record.platform.os, "linux");
    EXPECT_EQ(record.platform.arch, u.machine);
    EXPECT_EQ(record.platform.os_version, caps::kernel_version_text(u.release));
    EXPECT_FALSE(record.platform.os_version.empty());
}

}  // namespace platform_facts_test
}  // namespace velorn::test
