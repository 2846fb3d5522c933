#include "core/src/fs/private_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/temp_home.hpp"

namespace velorn::core::fs {
namespace {

mode_t folder_mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder left open to others is narrowed to this user's alone.
TEST(PrivateDir, AnOpenFolderIsNarrowed) {
    test::TempDir home;
    const auto folder = home.path() / "open";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    make_private_dir(folder);
    EXPECT_EQ(folder_mode(folder), 0700u);
}

// A link standing at the folder's place is not followed: the folder it points to keeps its mode.
TEST(PrivateDir, ALinkInTheFoldersPlaceIsLeftAlone) {
    test::TempDir home;
    const auto target = home.path() / "elsewhere";
    std::filesystem::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const auto folder = home.path() / "folder";
    std::filesystem::create_directory_symlink(target, folder);
    make_private_dir(folder);
    EXPECT_TRUE(std::filesystem::is_symlink(folder));
    EXPECT_EQ(folder_mode(target), 0755u);
}

}  // namespace
}  // namespace velorn::core::fs
