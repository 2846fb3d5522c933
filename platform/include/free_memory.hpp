#pragma once
// Gives the heap's free pages back to the system. The C library keeps what a thread freed for the
// next allocation, per thread arena; work that allocates and frees large buffers on threads of its
// own (a screen capture: its pictures, its encoder's frames) leaves that memory held after it ends,
// and every new round of such work grows the process by what the allocator happens not to reuse.
// Called once such work has ended; takes a few milliseconds; any thread.

namespace velorn::platform {

void return_free_memory();

}  // namespace velorn::platform
