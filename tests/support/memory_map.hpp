#pragma once
// This process's mappings, read once from /proc/self/maps, and what each one is: the heap, the main
// stack, a live thread's stack, a stack the C library keeps from a thread that ended, or other anonymous
// memory. Names where a found byte lies in a test's failure text.

#include <cstdint>
#include <string>
#include <vector>

namespace velorn::test {

struct MemoryRegion {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string perms;         // "rw-p"
    unsigned long inode = 0;   // non-zero for a file's pages
    std::string path;          // "[heap]", "[stack]", a file, or empty for anonymous memory
    bool guard_below = false;  // the mapping just below is an inaccessible one (a thread stack's guard)
    bool arena = false;        // a heap of the C library's allocator for threads other than the first
    std::string thread;        // the live threads whose stack pointers lie inside: "1234 (name)"
};

class MemoryMap {
  public:
    // Reads the mappings and the stack pointers of the live threads now. The calling thread counts as
    // live, its stack found by an address on it.
    static MemoryMap read_now();

    const std::vector<MemoryRegion>& regions() const { return m_regions; }
    // Where `address` lies, in one line: its mapping's range, permissions and kind, the offset inside
    // it (and from its top for a stack).
    std::string describe(std::uintptr_t address) const;

  private:
    std::vector<MemoryRegion> m_regions;
};

}  // namespace velorn::test
