#pragma once
// An alternate signal stack for the calling thread, so that a fault that overflowed the thread's own
// stack can still be handled. An inaccessible page lies below it: a handler that outgrows it ends the
// process instead of writing over other memory.

#include <cstddef>

namespace velorn {

// 64 KiB for the fault handlers plus the system's minimum for a signal frame, in whole pages.
std::size_t signal_stack_bytes();

class ThreadSignalStack {
public:
    // Installs a stack on the calling thread when it has none; a thread that has one keeps it.
    ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;
    // Removes the stack this object installed and unmaps it; on the thread that made it.
    ~ThreadSignalStack();

    bool installed() const { return m_map != nullptr; }
    // Leaves the stack in place for the rest of the process.
    void keep() { m_map = nullptr; }

private:
    void* m_map = nullptr;
    std::size_t m_map_bytes = 0;
};

}  // namespace velorn
