// Start at login and deep links: the desktop entries the shell writes, and deep links of a launch.

#include <gtest/gtest.h>

#include <fstream>

#include "shell/include/autostart.hpp"
#include "shell/include/deep_links.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace {

std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Autostart, EntryStartsTheExecutableHidden) {
    test::TempDir dir;
    Autostart a((dir / "autostart").string(), "com.velorn.omnidesk", "Velorn Omnidesk",
                "/opt/Velorn Apps/velorn", {"--hidden"});
    EXPECT_EQ(a.is_enabled(), false);
    ASSERT_TRUE(a.enable());
    ASSERT_TRUE(a.enable());  // twice: still one entry
    EXPECT_EQ(a.is_enabled(), true);
    const std::string entry = read(a.entry_path());
    EXPECT_NE(entry.find("Exec=\"/opt/Velorn Apps/velorn\" --hidden\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Type=Application"), std::string::npos);
    ASSERT_TRUE(a.disable());
    EXPECT_EQ(a.is_enabled(), false);
    EXPECT_TRUE(a.disable());  // nothing to remove is no failure
}

TEST(Autostart, ExecLineQuoting) {
    EXPECT_EQ(desktop_exec_line("/usr/bin/velorn", {"--hidden"}), "/usr/bin/velorn --hidden");
    EXPECT_EQ(desktop_exec_line("/a b/v", {"50%"}), "\"/a b/v\" \"50%%\"");
    EXPECT_EQ(desktop_exec_line("/x/$HOME", {}), "\"/x/\\$HOME\"");
}

TEST(DeepLinks, OnlyOneArgumentOfTheSchemeIsADeepLink) {
    DeepLinks links({"velorn"});
    EXPECT_EQ(links.urls_of_launch({"velorn", "velorn://open/file?id=3"}),
              std::vector<std::string>{"velorn://open/file?id=3"});
    EXPECT_TRUE(links.urls_of_launch({"velorn", "velorn://a", "more"}).empty());
    EXPECT_TRUE(links.urls_of_launch({"velorn", "https://example.com/"}).empty());
    EXPECT_TRUE(links.urls_of_launch({"velorn", "not a url"}).empty());
    EXPECT_TRUE(links.urls_of_launch({"velorn"}).empty());
}

TEST(DeepLinks, ASecondLaunchReplacesTheListAndReportsIt) {
    DeepLinks links({"velorn"});
    std::vector<std::string> heard;
    links.on_new_urls([&](const std::string& payload) { heard.push_back(payload); });
    EXPECT_FALSE(links.handle_launch({"velorn", "--hidden"}));
    EXPECT_TRUE(links.handle_launch({"velorn", "velorn://x/\"q\""}));
    EXPECT_EQ(links.current(), std::vector<std::string>{"velorn://x/\"q\""});
    EXPECT_EQ(heard, std::vector<std::string>{R"(["velorn://x/\"q\""])"});
}

TEST(DeepLinks, HandlerEntryNamesTheScheme) {
    test::TempDir dir;
    DeepLinks links({"velorn"});
    ASSERT_TRUE(links.register_handler((dir / "applications").string(), "com.velorn.omnidesk",
                                       "Velorn Omnidesk", "/usr/bin/velorn", false));
    const std::string entry = read((dir / "applications/com.velorn.omnidesk.desktop").string());
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/velorn;"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=/usr/bin/velorn %u"), std::string::npos) << entry;
}

}  // namespace
}  // namespace velorn::shell
