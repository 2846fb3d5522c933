#include "platform/include/free_memory.hpp"

#include <malloc.h>

namespace velorn::platform {

// glibc's malloc_trim goes through every arena and gives back whole free pages anywhere in them, not
// only at the top of the main heap.
void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace velorn::platform
