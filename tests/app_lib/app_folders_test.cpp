#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace app_folders_test {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The application's own folders hold the user's settings, extension data, sync index and cached
// packages and logs: others on the computer read none of them, whatever the umask leaves open.
TEST(AppFolders, TheApplicationsFoldersAreTheUsersAlone) {
    const mode_t before = ::umask(022);
    {
        AppHarness h;
        const auto& dirs = h.app().dirs();
        for (const auto& folder : {dirs.data, dirs.config, dirs.cache, dirs.logs}) {
            SCOPED_TRACE(folder.string());
            EXPECT_EQ(mode_of(folder), 0700u);
        }
    }
    ::umask(before);
}

}  // namespace app_folders_test
}  // namespace velorn::test
