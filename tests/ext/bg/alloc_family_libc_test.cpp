// The program's allocator family answers every call as the C library's own members do: the same
// blocks or none, the same errno and return codes, for every alignment and size, also the odd ones
// (an alignment that is not a power of two, size 0, sizes that overflow). The C library's own members
// are looked up in it here; the program's are what the program calls.

#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tests/ext/bg/child_case.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::test_ext_bg {
namespace {

constexpr int k_untouched = 4242;  // errno before each call

// The C library's own members of the family, not the program's.
struct Libc {
    void* (*aligned_alloc)(std::size_t, std::size_t);
    void* (*memalign)(std::size_t, std::size_t);
    int (*posix_memalign)(void**, std::size_t, std::size_t);
    void* (*valloc)(std::size_t);
    void* (*pvalloc)(std::size_t);
    void* (*reallocarray)(void*, std::size_t, std::size_t);
    std::size_t (*malloc_usable_size)(void*);
};

template <class Fn>
Fn own(void* libc, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(libc, name));
}

const Libc& libc() {
    static const Libc found = [] {
        void* handle = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
        Libc l{own<decltype(Libc::aligned_alloc)>(handle, "aligned_alloc"),
               own<decltype(Libc::memalign)>(handle, "memalign"),
               own<decltype(Libc::posix_memalign)>(handle, "posix_memalign"),
               own<decltype(Libc::valloc)>(handle, "valloc"),
               own<decltype(Libc::pvalloc)>(handle, "pvalloc"),
               own<decltype(Libc::reallocarray)>(handle, "reallocarray"),
               own<decltype(Libc::malloc_usable_size)>(handle, "malloc_usable_size")};
        return l;
    }();
    return found;
}

// What one call gave: a block or none, errno after it, and for posix_memalign its code and whether
// the out pointer was written.
struct Answer {
    bool block = false;
    int error = 0;
    int code = 0;
    bool wrote = false;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.block ? "a block" : "none") << ", errno " << a.error << ", code " << a.code
               << (a.wrote ? ", written" : "");
}

// `p` at an address of the alignment asked for (rounded up to a power of two), and of malloc's own.
bool aligned(void* p, std::size_t alignment) {
    const std::size_t at_least = std::bit_ceil(std::max<std::size_t>(alignment, alignof(std::max_align_t)));
    return reinterpret_cast<std::uintptr_t>(p) % at_least == 0;
}

// Sizes past PTRDIFF_MAX are refused by every member before any memory is asked of the system.
const std::size_t k_sizes[] = {0, 1, 100, 5000, std::size_t(PTRDIFF_MAX) + 1, SIZE_MAX - 4096, SIZE_MAX};

TEST(AllocFamilyAsTheCLibrary, TheProgramsFamilyIsTheOneCalled) {
    // Otherwise the cases below compare the C library with itself. Each is in the program's dynamic
    // symbols too, for the libraries loaded later (plugins, modules) to find.
    Dl_info self{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&aligned), &self), 0);
    for (const char* name : {"malloc", "calloc", "realloc", "reallocarray", "free", "memalign", "aligned_alloc",
                             "posix_memalign", "valloc", "pvalloc", "malloc_usable_size"}) {
        Dl_info where{};
        void* found = ::dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(found, nullptr) << name;
        ASSERT_NE(::dladdr(found, &where), 0) << name;
        EXPECT_EQ(where.dli_fbase, self.dli_fbase) << name << " is " << where.dli_fname << "'s";
    }
}

TEST(AllocFamilyAsTheCLibrary, AlignedBlocksForEveryAlignmentAndSize) {
    const std::size_t alignments[] = {0,    1,          2,         3,         4,         7,
                                      8,    12,         16,        24,        32,        48,
                                      64,   100,        4096,      4097,      1u << 20,  SIZE_MAX / 2,
                                      SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 2, SIZE_MAX};
    struct Member {
        const char* name;
        void* (*program)(std::size_t, std::size_t);
        void* (*own)(std::size_t, std::size_t);
    };
    const Member members[] = {{"aligned_alloc", &::aligned_alloc, libc().aligned_alloc},
                              {"memalign", &::memalign, libc().memalign}};
    for (std::size_t alignment : alignments) {
        for (std::size_t size : k_sizes) {
            SCOPED_TRACE("alignment " + std::to_string(alignment) + ", size " + std::to_string(size));
            for (const auto& m : members) {
                auto call = [&](void* (*fn)(std::size_t, std::size_t), Answer& a) {
                    errno = k_untouched;
                    void* p = fn(alignment, size);
                    a.error = errno;
                    a.block = p != nullptr;
                    return p;
                };
                Answer program, own;
                void* mine = call(m.program, program);
                void* theirs = call(m.own, own);
                EXPECT_EQ(program, own) << m.name;
                if (mine) {
                    EXPECT_TRUE(aligned(mine, alignment)) << m.name << ": " << mine;
                    EXPECT_GE(::malloc_usable_size(mine), size) << m.name;
                }
                std::free(mine);
                std::free(theirs);
            }
            Answer program, own;
            for (int i = 0; i < 2; ++i) {
                Answer& a = i == 0 ? program : own;
                void* out = &program;  // any address but a block's
                errno = k_untouched;
                a.code = i == 0 ? ::posix_memalign(&out, alignment, size) : libc().posix_memalign(&out, alignment, size);
                a.error = errno;
                a.wrote = out != &program;
                a.block = a.wrote && out != nullptr;
                if (a.block && i == 0) {
                    EXPECT_TRUE(aligned(out, alignment)) << out;
                }
                if (a.wrote) std::free(out);
            }
            EXPECT_EQ(program, own) << "posix_memalign";
        }
    }
}

TEST(AllocFamilyAsTheCLibrary, PageBlocksForEverySize) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Member {
        const char* name;
        void* (*program)(std::size_t);
        void* (*own)(std::size_t);
        bool whole_pages;
    };
    const Member members[] = {{"valloc", &::valloc, libc().valloc, false}, {"pvalloc", &::pvalloc, libc().pvalloc, true}};
    for (std::size_t size : k_sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        for (const auto& m : members) {
            Answer program, own;
            void* blocks[2] = {};
            for (int i = 0; i < 2; ++i) {
                Answer& a = i == 0 ? program : own;
                errno = k_untouched;
                blocks[i] = (i == 0 ? m.program : m.own)(size);
                a.error = errno;
                a.block = blocks[i] != nullptr;
            }
            EXPECT_EQ(program, own) << m.name;
            if (blocks[0]) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[0]) % page, 0u) << m.name;
                const std::size_t wanted = m.whole_pages ? (size + page - 1) / page * page : size;
                EXPECT_GE(::malloc_usable_size(blocks[0]), wanted) << m.name;
            }
            std::free(blocks[0]);
            std::free(blocks[1]);
        }
    }
}

TEST(AllocFamilyAsTheCLibrary, ArraysResizedForEveryCountAndSize) {
    const std::size_t counts[] = {0, 1, 10, SIZE_MAX / 2, SIZE_MAX};
    constexpr std::size_t k_old = 16;
    for (std::size_t count : counts) {
        for (std::size_t size : counts) {
            SCOPED_TRACE(std::to_string(count) + " of " + std::to_string(size));
            std::size_t bytes = 0;
            const bool overflows = __builtin_mul_overflow(count, size, &bytes);
            Answer program, own;
            for (int i = 0; i < 2; ++i) {
                Answer& a = i == 0 ? program : own;
                auto* old = static_cast<char*>(std::malloc(k_old));
                ASSERT_NE(old, nullptr);
                std::memset(old, 'v', k_old);
                errno = k_untouched;
                auto* p = static_cast<char*>((i == 0 ? &::reallocarray : libc().reallocarray)(old, count, size));
                a.error = errno;
                a.block = p != nullptr;
                if (p) {
                    // The old block's bytes moved with it, as many as the new one holds.
                    EXPECT_EQ(std::string(p, std::min(k_old, bytes)), std::string(std::min(k_old, bytes), 'v'));
                    EXPECT_GE(::malloc_usable_size(p), bytes);
                    std::free(p);
                } else if (overflows || bytes != 0) {
                    std::free(old);  // refused: the old block is still the caller's
                }  // else size 0: the old block was freed
            }
            EXPECT_EQ(program, own);
        }
    }
}

TEST(AllocFamilyAsTheCLibrary, UsableSizesOfEveryMembersBlocks) {
    void* g = nullptr;
    ASSERT_EQ(::posix_memalign(&g, 256, 3000), 0);
    void* blocks[] = {std::malloc(1),
                      std::malloc(100),
                      std::malloc(1 << 20),  // past the threshold where blocks are mapped of their own
                      std::calloc(7, 9),
                      std::realloc(nullptr, 40),
                      ::reallocarray(nullptr, 3, 333),
                      ::memalign(64, 10),
                      std::aligned_alloc(4096, 4096),
                      g,
                      ::valloc(10),
                      ::pvalloc(10),
                      ::strdup("merhaba")};
    for (void* p : blocks) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(::malloc_usable_size(p), libc().malloc_usable_size(p)) << p;
    }
    for (void* p : blocks) std::free(p);
    EXPECT_EQ(::malloc_usable_size(nullptr), 0u);
}

// The statistics and settings the program leaves to whichever allocator answers them see the heap
// the program's blocks are in.
TEST(AllocFamilyAsTheCLibrary, StatisticsAndSettingsAreOfTheHeapHoldingTheBlocks) {
    auto in_use = [] {
        const struct mallinfo2 now = ::mallinfo2();
        return now.uordblks + now.hblkhd;
    };
    const std::size_t before = in_use();
    constexpr std::size_t k_pieces = 64, k_piece = 64 * 1024;
    void* pieces[k_pieces];
    for (auto& p : pieces) {
        p = std::malloc(k_piece);
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, k_piece);
    }
    const std::size_t during = in_use();
    EXPECT_GE(during, before + k_pieces * k_piece);
    for (void* p : pieces) std::free(p);
    EXPECT_LE(in_use(), during - k_pieces * k_piece / 2);
    EXPECT_EQ(::mallopt(M_TRIM_THRESHOLD, 1 << 20), 1);
    (void)::malloc_trim(0);
    char* info = nullptr;
    std::size_t length = 0;
    FILE* out = ::open_memstream(&info, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(::malloc_info(0, out), 0);
    std::fclose(out);
    EXPECT_NE(std::string(info, length).find("<malloc version="), std::string::npos);
    std::free(info);
}

// While another thread's dlopen() holds the loader (a library's initialiser runs), no member of the
// family waits for it. Each case in a process of its own, where no member was called before.
TEST(AllocFamilyAsTheCLibrary, NoMemberWaitsForTheLoader) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    if (!std::getenv("VELORN_TEST_LOADER_CHILD")) {
        // This program itself, not through env(1): under a preloaded allocator that must not be called,
        // another program would call it.
        ::setenv("VELORN_TEST_LOADER_CHILD", "1", 1);
        velorn::test::alloc_family::expect_child_case_passes(
            {self.string(), "--gtest_filter=AllocFamilyAsTheCLibrary.NoMemberWaitsForTheLoader"});
        ::unsetenv("VELORN_TEST_LOADER_CHILD");
        return;
    }
    int held[2], go[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ::setenv("VELORN_TEST_LOADER_HELD", std::to_string(held[1]).c_str(), 1);
    ::setenv("VELORN_TEST_LOADER_GO", std::to_string(go[0]).c_str(), 1);
    // Both threads first: starting a thread may wait for the loader too.
    std::mutex mutex;
    std::condition_variable changed;
    bool call = false, called = false, blocks = true;
    std::thread caller([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return call; });
        }
        void* p = std::malloc(100);
        void* q = nullptr;
        const bool all = p && ::malloc_usable_size(p) >= 100 && ::posix_memalign(&q, 64, 100) == 0;
        void* blocks_made[] = {std::aligned_alloc(64, 100), ::reallocarray(nullptr, 10, 10), ::memalign(64, 10),
                               ::valloc(10), ::pvalloc(10), std::calloc(3, 3), std::realloc(nullptr, 10), q, p};
        bool none_missing = all;
        for (void* b : blocks_made) {
            none_missing = none_missing && b;
            std::free(b);
        }
        std::lock_guard lock(mutex);
        called = true;
        blocks = none_missing;
        changed.notify_all();
    });
    std::string not_loaded;
    std::thread opener([&] {
        void* holder = ::dlopen((self.parent_path() / "loader_holder.so").c_str(), RTLD_NOW);
        if (!holder) not_loaded = ::dlerror();
        else ::dlclose(holder);
        (void)!::write(held[1], "e", 1);  // the end of the dlopen(): whether or not the initialiser ran
    });
    char first = 0;
    const bool read = ::read(held[0], &first, 1) == 1;
    bool in_time = false;
    if (read && first == 'h') {  // the holder's initialiser runs: the loader is held
        std::unique_lock lock(mutex);
        call = true;
        changed.notify_all();
        in_time = changed.wait_for(lock, std::chrono::seconds(10), [&] { return called; });
    }
    (void)!::write(go[1], "g", 1);
    {
        std::lock_guard lock(mutex);
        call = true;
        changed.notify_all();
    }
    opener.join();
    caller.join();
    for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
    ASSERT_TRUE(read && first == 'h') << "loader_holder.so did not load: " << not_loaded;
    EXPECT_TRUE(in_time) << "a member of the family waited for the loader";
    EXPECT_TRUE(blocks);
}

}  // namespace
}  // namespace velorn::test_ext_bg
