// The heap's free pages go back to the system when asked: memory allocated and freed in the middle of
// the heap (a live allocation above it, so the allocator gives nothing back by itself) stops counting
// in the process's resident memory. Large blocks keep mappings of their own after a larger one was
// freed, so none of them stays in the heap once freed.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/include/free_memory.hpp"

namespace free_memory_test {

// Resident bytes of this process.
std::size_t resident() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, pages = 0;
    statm >> total >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(FreeMemory, FreedHeapPagesGoBackToTheSystem) {
    constexpr std::size_t k_chunk = 64 << 10;  // below the allocator's own mmap threshold: heap memory
    constexpr std::size_t k_chunks = 1024;     // 64 MiB
    std::vector<unsigned char*> chunks;
    chunks.reserve(k_chunks);
    volatile unsigned sum = 0;
    for (std::size_t i = 0; i < k_chunks; ++i) {
        chunks.push_back(static_cast<unsigned char*>(std::malloc(k_chunk)));
        ASSERT_NE(chunks.back(), nullptr);
        std::memset(chunks.back(), static_cast<int>(i), k_chunk);  // resident
        sum = sum + chunks.back()[k_chunk - 1];
    }
    // Taken last, of the same size, so from the heap's top: the freed space lies below it.
    auto* pin = static_cast<unsigned char*>(std::malloc(k_chunk));
    ASSERT_NE(pin, nullptr);
    pin[0] = 1;
    for (unsigned char* c : chunks) std::free(c);
    const std::size_t held = resident();
    velorn::platform::return_free_memory();
    const std::size_t after = resident();
    std::free(pin);
    ASSERT_GT(held, after);
    EXPECT_GE(held - after, k_chunk * k_chunks * 3 / 4) << "held " << held << ", after " << after;
}

TEST(FreeMemory, LargeBlocksKeepMappingsOfTheirOwnAfterALargerOneWasFreed) {
    velorn::platform::keep_large_blocks_mapped();
    // A picture's worth, freed: glibc would take its size as the threshold from now on.
    auto* big = static_cast<unsigned char*>(std::malloc(8 << 20));
    ASSERT_NE(big, nullptr);
    big[0] = 1;
    std::free(big);
    const auto before = ::mallinfo2();
    constexpr std::size_t k_blocks = 8;
    const std::size_t sizes[] = {velorn::platform::k_large_block_bytes, 3 << 20};
    for (const std::size_t size : sizes) {
        std::vector<unsigned char*> blocks;
        for (std::size_t i = 0; i < k_blocks; ++i) {
            blocks.push_back(static_cast<unsigned char*>(std::malloc(size)));
            ASSERT_NE(blocks.back(), nullptr);
            blocks.back()[size - 1] = 1;
        }
        const auto held = ::mallinfo2();
        EXPECT_EQ(held.hblks, before.hblks + k_blocks) << size;
        EXPECT_GE(held.hblkhd, before.hblkhd + k_blocks * size) << size;
        for (unsigned char* b : blocks) std::free(b);
        const auto after = ::mallinfo2();
        EXPECT_EQ(after.hblks, before.hblks) << size;
        EXPECT_EQ(after.hblkhd, before.hblkhd) << size;
    }
    // Below the threshold a block still comes from the heap.
    auto* small = static_cast<unsigned char*>(std::malloc(velorn::platform::k_large_block_bytes / 2));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(::mallinfo2().hblks, before.hblks);
    std::free(small);
}

}  // namespace free_memory_test
