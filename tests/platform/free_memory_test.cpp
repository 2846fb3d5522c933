// The heap's free pages go back to the system when asked: memory allocated and freed in the middle of
// the heap (a live allocation above it, so the allocator gives nothing back by itself) stops counting
// in the process's resident memory.

#include <gtest/gtest.h>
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

}  // namespace free_memory_test
