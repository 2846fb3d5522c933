#include "core/src/fs/regular_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/temp_home.hpp"
#include "tests/support/watched_tty.hpp"

namespace velorn::core::fs {
namespace {

TEST(RegularFile, OnlyRegularFilesAreOpenedAndNothingElseWaitsOrIsTouched) {
    test::TempDir tmp;
    std::ofstream(tmp / "plain.txt") << "plain";
    std::filesystem::create_directory(tmp / "folder");
    // Nobody writes to it: a blocking open would never return.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(tmp / "plain.txt", tmp / "link");
    struct Case {
        std::filesystem::path path;
        int want_errno;  // 0: refused as not a regular file
    };
    const Case cases[] = {
        {tmp / "folder", 0},
        {tmp / "pipe", 0},
        {tmp / "missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto fd = open_regular(c.path);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().os_errno, c.want_errno);
    }
    for (const auto* name : {"plain.txt", "link"}) {
        SCOPED_TRACE(name);
        auto fd = open_regular(tmp / name);
        ASSERT_TRUE(fd);
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
        char buf[16];
        EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
    }
}

TEST(RegularFile, ADeviceIsNeverOpened) {
    auto tty = test::WatchedTty::open();
    if (!tty) GTEST_SKIP() << "no pseudo-terminals here";
    const auto fd = open_regular(tty->path());
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().not_regular());
    EXPECT_FALSE(tty->opened());
    // The watch itself sees an open.
    const int probe = ::open(tty->path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    EXPECT_TRUE(tty->opened());
}

// A file is read up to its bound and one byte past it at most, whatever size it says it has.
TEST(RegularFile, AWholeReadStopsPastItsBound) {
    test::TempDir tmp;
    std::ofstream(tmp / "five") << "12345";
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::uint64_t max_bytes;
        const char* want;  // none: too large
    };
    const Case cases[] = {
        {tmp / "five", 5, "12345"},
        {tmp / "five", UINT64_MAX, "12345"},
        {tmp / "five", 4, nullptr},
        {tmp / "five", 0, nullptr},
        // Its size reads 0.
        {"/proc/self/status", 64, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(c.max_bytes));
        const auto read = read_regular_file(c.path, c.max_bytes);
        if (c.want) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, c.want);
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().too_large);
        }
    }
    const auto pipe = read_regular_file(tmp / "pipe", 10);
    ASSERT_FALSE(pipe);
    EXPECT_FALSE(pipe.error().too_large);
    EXPECT_TRUE(pipe.error().open.not_regular());
}

// What is left from the descriptor's position to the end, in one piece whatever its size: more than
// one read's worth, from part-way in, or a file that says it is empty.
TEST(RegularFile, AWholeReadTakesTheRestFromWhereTheDescriptorIs) {
    test::TempDir tmp;
    std::string big(300'001, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(tmp / "big", std::ios::binary) << big;
    struct Case {
        off_t from;
        std::uint64_t max_bytes;
        bool whole;  // false: too large
    };
    const Case cases[] = {
        {0, UINT64_MAX, true}, {0, big.size(), true},          {0, big.size() - 1, false},
        {100, big.size() - 100, true}, {100, big.size() - 101, false}, {static_cast<off_t>(big.size()), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.max_bytes));
        const auto fd = open_regular(tmp / "big");
        ASSERT_TRUE(fd);
        ASSERT_EQ(::lseek(fd->get(), c.from, SEEK_SET), c.from);
        const auto read = read_up_to(fd->get(), c.max_bytes);
        if (c.whole) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, big.substr(static_cast<std::size_t>(c.from)));
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().too_large);
        }
    }
    // Its size reads 0; its text is there all the same.
    const auto status = read_regular_file("/proc/self/status", UINT64_MAX);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:")) << status->substr(0, 40);
    EXPECT_TRUE(status->ends_with("\n"));
}

}  // namespace
}  // namespace velorn::core::fs
