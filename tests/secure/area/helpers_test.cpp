// The service path guard, typed codes, moving finished files, temporary files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/src/secure/area/command_helpers.hpp"
#include "tests/secure/area/secure_test_util.hpp"
#include "tests/support/pipe_swap.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::secure::area {
namespace {

TEST(SecureHelpers, ApiPathGuard) {
    struct Case {
        std::string path;
        std::string_view prefix;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"/storage/abc?x=1", k_storage_prefix, true},
        {"/storage/download/12?v=3", k_storage_prefix, true},
        {"/storage/a?q=..", k_storage_prefix, true},
        {"/storage/a?q=%2e%2E", k_storage_prefix, true},
        {"/storage/../x", k_storage_prefix, false},
        {"/storage/a%2Fb", k_storage_prefix, false},
        {"/storage/a%2e%2e/b", k_storage_prefix, false},
        {"/storage/%2E%2e/x", k_storage_prefix, false},
        {"/storage/a\\b?x", k_storage_prefix, false},
        {"/storage/a?next=https://evil", k_storage_prefix, false},
        {"/storage/a?u=me@host", k_storage_prefix, false},
        {"/Storage/a", k_storage_prefix, false},
        {"/api/x", k_storage_prefix, false},
        {"/storage/a#..", k_storage_prefix, true},
        {"/secure-area/items", k_secure_area_prefix, true},
        {"/secure-areax", k_secure_area_prefix, true},
        {"/secure-area", k_secure_area_prefix, true},
        {"/Secure-area/items", k_secure_area_prefix, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_api_path(c.path, c.prefix), c.ok) << c.path;
    EXPECT_EQ(*storage_url("https://api.x", "/storage/a"), "https://api.x/storage/a");
    EXPECT_EQ(storage_url("https://api.x", "/storage/../a").error().text(), "geçersiz yol");
}

TEST(SecureHelpers, DigitsOnly) {
    EXPECT_EQ(digits_only("123 456-789 012"), "123456789012");
    EXPECT_EQ(digits_only("\xd9\xa1" "1a"), "1");  // an Arabic-Indic digit is dropped
    EXPECT_EQ(digits_only(""), "");
}

TEST(SecureHelpers, MoveFileNeverReplaces) {
    test::TempDir dir;
    test::secure::write_bytes(dir / "a", {1});
    test::secure::write_bytes(dir / "b", {2});
    EXPECT_EQ(move_file(dir / "a", dir / "b").error().text(), "exists");
    EXPECT_EQ(test::secure::read_bytes(dir / "a"), std::vector<std::uint8_t>{1});
    EXPECT_EQ(test::secure::read_bytes(dir / "b"), std::vector<std::uint8_t>{2});
    ASSERT_TRUE(move_file(dir / "a", dir / "c"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_EQ(test::secure::read_bytes(dir / "c"), std::vector<std::uint8_t>{1});
    std::filesystem::create_symlink(dir / "nowhere", dir / "link");
    test::secure::write_bytes(dir / "d", {3});
    EXPECT_EQ(move_file(dir / "d", dir / "link").error().text(), "exists");
}

TEST(SecureHelpers, TempPathsAndWipe) {
    test::TempDir dir;
    auto a = secure_temp_path(dir.path(), "pv");
    auto b = secure_temp_path(dir.path(), "pv");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), dir.path() / "secure");
    EXPECT_EQ(a->filename().string().size(), 2 + 1 + 16u);
    EXPECT_FALSE(std::filesystem::exists(*a));
    EXPECT_EQ(secure_temp_path({}, "pv").error().text(), "önbellek klasörü bulunamadı");

    test::secure::write_bytes(*a, std::vector<std::uint8_t>(70000, 7));
    ::chmod(a->c_str(), 0400);
    wipe_file(*a);
    EXPECT_FALSE(std::filesystem::exists(*a));
    wipe_file(dir / "missing");  // nothing to do, nothing reported
}

// A wipe writes zeros over what the file holds and nowhere else: a file whose length claims gigabytes
// but holds a few blocks (a sparse one) is cleared without the disk being filled up to its length.
// A second name of the file sees what the wipe left.
TEST(SecureHelpers, WipeClearsTheDataOfASparseFileAndWritesNoHole) {
    test::TempDir dir;
    constexpr off_t k_far = off_t{1} << 30;
    const auto f = dir / "f";
    {
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "secret", 6, 0), 6);
        ASSERT_EQ(::pwrite(fd, "secret", 6, k_far), 6);
        ASSERT_EQ(::ftruncate(fd, 2 * k_far), 0);
        ::close(fd);
    }
    struct stat before {};
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    if (static_cast<std::uint64_t>(before.st_blocks) * 512 >= (std::uint64_t{1} << 20))
        GTEST_SKIP() << "this file system keeps no sparse files";
    std::filesystem::create_hard_link(f, dir / "second");
    wipe_file(f);
    EXPECT_FALSE(std::filesystem::exists(f));
    const int fd = ::open((dir / "second").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const off_t at : {off_t{0}, k_far}) {
        char got[6] = {1, 1, 1, 1, 1, 1};
        ASSERT_EQ(::pread(fd, got, sizeof got, at), 6);
        EXPECT_EQ(std::string(got, 6), std::string(6, '\0')) << "at " << at;
    }
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    ::close(fd);
    EXPECT_EQ(after.st_size, 2 * k_far);
    EXPECT_LT(static_cast<std::uint64_t>(after.st_blocks) * 512, std::uint64_t{1} << 20) << "holes were written";
}

// A pipe that takes the file's name between a look at the name and the open is never opened for
// writing (a write would wait for a reader, or feed one).
TEST(SecureHelpers, WipeNeverOpensAPipeSwappedInForTheFile) {
    test::TempDir dir;
    bool opened = false;
    for (int i = 0; i < 200 && !opened; ++i) {
        const auto round = dir / std::to_string(i);
        std::filesystem::create_directory(round);
        auto swap = test::PipeSwap::start(round, "f");
        if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
        // Once the name has been seen as both, the swapping runs while the wipe looks and opens.
        bool seen_pipe = false, seen_file = false;
        for (int look = 0; look < 1'000'000 && !(seen_pipe && seen_file); ++look) {
            struct stat st {};
            if (::lstat((round / "f").c_str(), &st) != 0) continue;
            (S_ISFIFO(st.st_mode) ? seen_pipe : seen_file) = true;
        }
        wipe_file(round / "f");  // ends the swapping: one of the two names is gone
        opened = swap->opened();
    }
    EXPECT_FALSE(opened) << "the pipe was opened";
}

}  // namespace
}  // namespace velorn::core::secure::area
