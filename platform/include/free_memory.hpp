#pragma once
// The heap's memory going back to the system.
//
// Large blocks (pictures, encoder frames) get mappings of their own from the allocator, given back
// as each one is freed. glibc raises that threshold to the size of every such block freed (up to
// 32 MiB), so after the first screen capture its pictures come from the thread arenas instead, and
// each new capture leaves the process holding what the arenas happen not to reuse.
// `keep_large_blocks_mapped` fixes the threshold at `k_large_block_bytes` for the process's life;
// called once at start, before other threads run.
//
// `return_free_memory` gives the free pages of every arena back: the C library keeps what a thread
// freed for its next allocation, so work that allocates and frees on threads of its own leaves that
// memory held after it ends. Called once such work has ended; takes a few milliseconds; any thread.

#include <cstddef>

namespace velorn::platform {

inline constexpr std::size_t k_large_block_bytes = std::size_t{1} << 20;

void keep_large_blocks_mapped();
void return_free_memory();

}  // namespace velorn::platform
