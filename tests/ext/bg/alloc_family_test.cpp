// The program's own malloc (the engine's allocation cap) and the rest of its family: every block comes
// from one allocator, also when another is preloaded into the program.

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "tests/support/child_process.hpp"

namespace velorn::test_ext_bg {
namespace {

// Every member of the family, each block given back: what the preloaded run below executes.
TEST(AllocFamily, EveryMemberHandsOutBlocksItsFreeTakesBack) {
    void* a = std::malloc(100);
    void* b = std::calloc(10, 10);
    void* c = std::realloc(std::malloc(10), 1000);
    void* d = ::reallocarray(nullptr, 10, 100);
    void* e = ::memalign(64, 100);
    void* f = std::aligned_alloc(256, 512);
    void* g = nullptr;
    ASSERT_EQ(::posix_memalign(&g, 128, 100), 0);
    void* h = ::valloc(100);
    char* s = ::strdup("merhaba");
    for (void* p : {a, b, c, d, e, f, g, h, static_cast<void*>(s)}) ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(e) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(g) % 128, 0u);
    EXPECT_GE(::malloc_usable_size(c), 1000u);
    EXPECT_GE(::malloc_usable_size(f), 512u);
    for (void* p : {a, b, c, d, e, f, g, h, static_cast<void*>(s)}) std::free(p);
    // Refusals as the C library's: a size that overflows, an alignment that is not a power of two.
    volatile std::size_t huge = SIZE_MAX / 2;  // not a constant, or the compiler refuses the call itself
    EXPECT_EQ(::reallocarray(nullptr, huge, 4), nullptr);
    void* bad = nullptr;
    EXPECT_EQ(::posix_memalign(&bad, 24, 10), EINVAL);
}

// The glibc's checking allocator, preloaded, with its strictest checks: it aborts the program at the
// first block it is given back that it did not hand out.
TEST(AllocFamily, AnAllocatorPreloadedIntoTheProgramIsGivenNoBlockOfAnother) {
    const char* debug = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
    if (::access(debug, R_OK) != 0) GTEST_SKIP() << debug << " is not installed (package libc6)";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto child = velorn::test::ChildProcess::spawn(
        {"/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_OUTPUT",
         std::string("LD_PRELOAD=") + debug, "GLIBC_TUNABLES=glibc.malloc.check=3", self,
         "--gtest_filter=AllocFamily.EveryMemberHandsOutBlocksItsFreeTakesBack"});
    ASSERT_TRUE(child) << child.error().text();
    std::string out;
    bool passed = false;
    for (;;) {
        auto line = (*child)->read_line(std::chrono::seconds(60));
        if (!line) break;
        out += *line + "\n";
        if (line->find("[  PASSED  ] 1 test.") != std::string::npos) passed = true;
    }
    const auto status = (*child)->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << velorn::test::describe_exit(*status) << "\n" << out;
    EXPECT_TRUE(passed) << out;
}

}  // namespace
}  // namespace velorn::test_ext_bg
