#include "core/src/base/random_id.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <thread>
#include <unordered_set>

namespace velorn {
namespace {

TEST(RandomId, FormIsThirtyTwoLowerHexDigits) {
    const std::regex form("^[0-9a-f]{32}$");
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(std::regex_match(random_hex_id(), form));
}

TEST(RandomId, HexKeepsLeadingZerosInByteOrder) {
    const std::array<std::uint8_t, 4> bytes{0x00, 0x0a, 0xff, 0x10};
    EXPECT_EQ(to_hex(bytes), "000aff10");
}

TEST(RandomId, AMillionWithoutDuplicate) {
    std::unordered_set<std::string> seen;
    seen.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) ASSERT_TRUE(seen.insert(random_hex_id()).second);
}

TEST(RandomId, ThreadsDrawIndependently) {
    std::string a, b;
    std::thread t1([&] { a = random_hex_id(); });
    std::thread t2([&] { b = random_hex_id(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
}

TEST(RandomId, ForkedChildDoesNotRepeatItsParent) {
    (void)random_u64();  // the parent's generator is seeded before the fork
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::uint64_t v = random_u64();
        (void)!::write(fds[1], &v, sizeof v);
        ::_exit(0);
    }
    const std::uint64_t mine = random_u64();
    std::uint64_t child = 0;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_NE(mine, child);
}

}  // namespace
}  // namespace velorn
