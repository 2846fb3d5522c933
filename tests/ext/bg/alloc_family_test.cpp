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
#include <string>
#include <string_view>
#include <vector>

#include "tests/ext/bg/child_case.hpp"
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
    // Refusals as the C library's: a size that overflows, an alignment posix_memalign does not take.
    volatile std::size_t huge = SIZE_MAX / 2;  // not a constant, or the compiler refuses the call itself
    EXPECT_EQ(::reallocarray(nullptr, huge, 4), nullptr);
    void* bad = nullptr;
    EXPECT_EQ(::posix_memalign(&bad, 24, 10), EINVAL);
}

// Allocators preloaded into the program, under which the cases above and those of
// alloc_family_libc_test.cpp run again: the C library's checking allocator with its strictest checks,
// which aborts the program at the first block it is given back that it did not hand out, and one that
// ends the program at any call (preloaded_allocator.c, its names without symbol versions).
TEST(AllocFamily, AnAllocatorPreloadedIntoTheProgramIsGivenNoBlockOfAnother) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const char* debug = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
    struct Case {
        std::string library;
        std::string tunables;
    };
    const Case cases[] = {
        {debug, "glibc.malloc.check=3:glibc.malloc.perturb=165"},
        {(self.parent_path() / "preloaded_allocator.so").string(), ""},
    };
    // Each case in a process of its own: with one case the process starts no helper process of the
    // module's (the stand-in service), which would inherit the preloaded allocator.
    std::vector<std::string> names{"AllocFamily.EveryMemberHandsOutBlocksItsFreeTakesBack"};
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        if (std::string_view(suite->name()) != "AllocFamilyAsTheCLibrary") continue;
        for (int j = 0; j < suite->total_test_count(); ++j)
            names.push_back(std::string(suite->name()) + "." + suite->GetTestInfo(j)->name());
    }
    ASSERT_GT(names.size(), 1u) << "alloc_family_libc_test.cpp's cases are not in this program";
    bool debug_missing = false;
    for (const auto& c : cases) {
        if (::access(c.library.c_str(), R_OK) != 0) {
            ASSERT_EQ(c.library, debug) << "not built";
            debug_missing = true;
            continue;
        }
        for (const auto& name : names) {
            SCOPED_TRACE(c.library + ": " + name);
            velorn::test::alloc_family::expect_child_case_passes(
                {"/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_OUTPUT",
                 "LD_PRELOAD=" + c.library, "GLIBC_TUNABLES=" + c.tunables, self.string(), "--gtest_filter=" + name});
        }
    }
    if (debug_missing) GTEST_SKIP() << debug << " is not installed (package libc6)";
}

}  // namespace
}  // namespace velorn::test_ext_bg
