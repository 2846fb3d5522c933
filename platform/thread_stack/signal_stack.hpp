#pragma once
// An alternate signal stack for the calling thread, so that a fault that overflowed the thread's own
// stack can still be handled. An inaccessible page lies below it: a handler that outgrows it ends the
// process instead of writing over other memory. It needs only the C library, so the shell, which
// includes nothing of core, installs it on its threads too.

#include <cstddef>

namespace velorn::platform {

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

// `body` wrapped for a thread that is not a NamedThread (std::thread, std::jthread): its first act
// installs the stack, which the thread keeps to its end.
template <class F>
auto with_signal_stack(F body) {
    return [body = std::move(body)](auto&&... args) mutable {
        const ThreadSignalStack stack;
        return body(static_cast<decltype(args)&&>(args)...);
    };
}

}  // namespace velorn::platform
