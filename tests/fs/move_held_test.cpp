#include "core/src/fs/move_held.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_home.hpp"

namespace velorn::core::fs {
namespace {

std::string text_of(const std::filesystem::path& p) {
    std::ostringstream out;
    out << std::ifstream(p).rdbuf();
    return out.str();
}

// The file moved is the one checked, whatever its name holds by now; what took the name is left.
TEST(MoveHeld, TheCheckedFileIsMovedNotWhatTookItsName) {
    test::TempDir tmp;
    std::ofstream(tmp / "other") << "other";
    struct Case {
        const char* what;
        void (*put)(const std::filesystem::path& at, const std::filesystem::path& other);
    };
    const Case cases[] = {
        {"nothing", [](const std::filesystem::path&, const std::filesystem::path&) {}},
        {"a pipe", [](const std::filesystem::path& at, const std::filesystem::path&) { ::mkfifo(at.c_str(), 0644); }},
        {"a link", [](const std::filesystem::path& at, const std::filesystem::path& o) {
             std::filesystem::create_symlink(o, at);
         }},
        {"a hard link", [](const std::filesystem::path& at, const std::filesystem::path& o) {
             std::filesystem::create_hard_link(o, at);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto part = tmp / "part";
        const auto target = tmp / (std::string(c.what) + ".bin");
        std::ofstream(part) << "checked";
        auto fd = open_regular(part, O_RDONLY | O_NOFOLLOW);
        ASSERT_TRUE(fd);
        std::filesystem::rename(part, tmp / "moved-away");
        c.put(part, tmp / "other");
        ASSERT_TRUE(move_held(fd->get(), part, target));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
        EXPECT_EQ(text_of(target), "checked");
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(part)), c.put != cases[0].put);
        EXPECT_EQ(text_of(tmp / "other"), "other");
        std::filesystem::remove(part);
        std::filesystem::remove(tmp / "moved-away");
    }
}

TEST(MoveHeld, NothingAtTheTargetIsReplaced) {
    test::TempDir tmp;
    std::ofstream(tmp / "part") << "checked";
    std::ofstream(tmp / "there") << "there";
    std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
    auto fd = open_regular(tmp / "part", O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(fd);
    for (const char* name : {"there", "dangling"}) {
        SCOPED_TRACE(name);
        const auto moved = move_held(fd->get(), tmp / "part", tmp / name);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().os_errno, EEXIST);
    }
    EXPECT_EQ(text_of(tmp / "there"), "there");
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
    EXPECT_EQ(text_of(tmp / "part"), "checked");
}

}  // namespace
}  // namespace velorn::core::fs
