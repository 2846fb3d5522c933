#pragma once
// A ceiling on each single allocation the script engine's library makes on a host thread. The engine
// counts what it holds outside its heap only after the fact (engine.cpp's memory check), so without
// it one request (a buffer up to 2 GiB, a string of a billion characters) would pass the cap whole.
// The C library's allocator family is taken over for the whole process (alloc_ceiling.cpp);
// a request is refused, as the C library refuses one it cannot serve, only on a thread that set a
// ceiling, only past it, and only when the engine's library itself asks. Everything else allocates as
// before, this program's own code on host threads included. The C library stays the process's
// allocator: one preloaded in its place would be handed the C library's blocks to free.

#include <cstddef>

namespace velorn::app::ext {

// Where the engine's library lies in memory: the loaded object that holds `engine_function`. Called
// once before the first ceiling is set; later calls change nothing.
void js_alloc_ceiling_find_engine(const void* engine_function);

// While it lives, the calling thread's engine allocations of more than `bytes` each fail (0: none
// fails); the ceiling before it comes back after it.
class JsAllocCeiling {
  public:
    explicit JsAllocCeiling(std::size_t bytes);
    ~JsAllocCeiling();
    JsAllocCeiling(const JsAllocCeiling&) = delete;
    JsAllocCeiling& operator=(const JsAllocCeiling&) = delete;

  private:
    std::size_t m_outer;
};

}  // namespace velorn::app::ext
