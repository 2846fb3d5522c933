// An application running as root starts no program process: background parts and interfaces alike.

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/src/programs/ui/program_launch.hpp"

namespace velorn::test {
namespace elevated_launch_test {

TEST(ProgramLaunchAsRoot, IsRefusedBeforeAnythingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the application to run as root";
    app::programs::installed::Installed rec;
    rec.id = "acme.tool";
    rec.platform = "linux-appimage";
    rec.launch = app::programs::installed::LinuxLaunch{"acme.tool.desktop"};
    EXPECT_TRUE(app::programs::ui::bg_is_elevated());
    auto r = app::programs::ui::program_process_launch(rec, std::vector<std::string>(17, "a"), {}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "privileged");
}

}  // namespace elevated_launch_test
}  // namespace velorn::test
