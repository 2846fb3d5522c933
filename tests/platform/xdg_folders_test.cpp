// The downloads folder from user-dirs.dirs, and a file there far larger than the desktop writes.

#include "platform/linux/xdg_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

// A user-dirs.dirs of many gigabytes (sparse here) is read no further than its bound, in a child whose
// memory may grow by 256 MiB at most, and is none: the downloads folder is the default one.
TEST(XdgFolders, DownloadsFromUserDirsWithinItsBound) {
    test::TempHome home;
    ::unsetenv("XDG_DOWNLOAD_DIR");
    struct Case {
        const char* text;
        std::uintmax_t size;  // 0: as written
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\nXDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n", 0,
         home.home() / "İndirilenler"},
        {"XDG_DOWNLOAD_DIR=\"/data/in\"\n", 0, "/data/in"},
        {"XDG_DOWNLOAD_DIR=\"/data/in\"\n", std::uintmax_t{64} << 30, home.home() / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/data/in\"", std::uintmax_t{64} << 30, home.home() / "Downloads"},
    };
    const auto file = home.config_home() / "user-dirs.dirs";
    std::filesystem::create_directories(file.parent_path());
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        if (c.size) std::filesystem::resize_file(file, c.size);
        const int status = test::run_with_memory_limit(std::size_t{256} << 20, [&] {
            return XdgFolders().downloads() == std::optional(c.expected) ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << c.text << " (3: another folder; 125: it threw (std::bad_alloc); -1: the child ended abnormally)";
    }
}

}  // namespace
}  // namespace velorn::platform
