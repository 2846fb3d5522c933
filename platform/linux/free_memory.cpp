#include "platform/include/free_memory.hpp"

#include <malloc.h>

namespace velorn::platform {

// Setting the threshold also turns off glibc's raising of it (and of the trim threshold).
void keep_large_blocks_mapped() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_large_block_bytes)); }

// glibc's malloc_trim goes through every arena and gives back whole free pages anywhere in them, not
// only at the top of the main heap.
void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace velorn::platform
