#include "core/src/fs/link_free_open.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "tests/support/temp_home.hpp"

namespace velorn::core::fs {
namespace {

struct HooksSet {
    explicit HooksSet(LinkFreeTestHooks h) { set_link_free_test_hooks(std::move(h)); }
    ~HooksSet() { set_link_free_test_hooks({}); }
};

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t held_inode(const UniqueFd& fd) {
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
}

// Where openat2 is refused rather than run (a seccomp filter unaware of it answers EPERM), the walk
// of components opens the path, and still follows no link; other failures stand.
TEST(LinkFreeOpen, ARefusedOpenat2FallsBackToTheWalkOfComponents) {
    test::TempDir tmp;
    std::filesystem::create_directories(tmp / "a");
    std::ofstream(tmp / "a" / "f") << "x";
    std::filesystem::create_symlink(tmp / "a", tmp / "link");
    for (const int refused : {ENOSYS, EPERM, E2BIG}) {
        SCOPED_TRACE(refused);
        HooksSet hooks({refused, {}});
        auto held = open_link_free(tmp / "a" / "f");
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(held_inode(*held), inode_of(tmp / "a" / "f"));
        auto through = open_link_free(tmp / "link" / "f");
        ASSERT_FALSE(through);
        EXPECT_EQ(through.error(), ELOOP);
    }
    HooksSet hooks({EACCES, {}});
    auto denied = open_link_free(tmp / "a" / "f");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), EACCES);
}

// A case-insensitive file system reports its own spelling of a name: the object is taken when the
// path names that same object, and refused when the path names another by now.
TEST(LinkFreeOpen, ANameSpelledOtherwiseIsTakenOnlyForTheSameObject) {
    test::TempDir tmp;
    std::filesystem::create_directories(tmp / "Folder");
    std::ofstream(tmp / "Folder" / "File.txt") << "x";
    const auto checked = tmp / "Folder" / "File.txt";
    const auto upper = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
        return s;
    };
    {
        HooksSet hooks({0, upper});
        auto held = open_link_free(checked);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(held_inode(*held), inode_of(checked));
    }
    {
        // The folder renamed away after the open, another in its place under the checked name.
        HooksSet hooks({0, [&](const std::string&) {
                            std::filesystem::rename(tmp / "Folder", tmp / "Moved");
                            std::filesystem::create_directories(tmp / "Folder");
                            std::ofstream(checked) << "other";
                            return upper((tmp / "Moved" / "File.txt").string());
                        }});
        auto held = open_link_free(checked);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), EXDEV);
    }
}

}  // namespace
}  // namespace velorn::core::fs
