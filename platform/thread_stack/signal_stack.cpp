#include "platform/thread_stack/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velorn::platform {
namespace {

constexpr std::size_t k_handler_bytes = 64 * 1024;

std::size_t page_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

std::size_t signal_stack_bytes() {
    static const std::size_t k_bytes = [] {
        const long minimum = ::sysconf(_SC_SIGSTKSZ);
        const std::size_t frame = minimum > 0 ? static_cast<std::size_t>(minimum) : static_cast<std::size_t>(SIGSTKSZ);
        const std::size_t page = page_bytes();
        return (k_handler_bytes + frame + page - 1) / page * page;
    }();
    return k_bytes;
}

ThreadSignalStack::ThreadSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const std::size_t guard = page_bytes();
    const std::size_t bytes = signal_stack_bytes();
    void* map = ::mmap(nullptr, guard + bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    char* stack = static_cast<char*>(map) + guard;
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = bytes;
    alt.ss_flags = 0;
    if (::mprotect(stack, bytes, PROT_READ | PROT_WRITE) != 0 || ::sigaltstack(&alt, nullptr) != 0) {
        ::munmap(map, guard + bytes);
        return;
    }
    m_map = map;
    m_map_bytes = guard + bytes;
}

ThreadSignalStack::~ThreadSignalStack() {
    if (!m_map) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Still in use (never on a normal return): leaving it mapped is the safe choice.
    if (::sigaltstack(&off, nullptr) != 0) return;
    ::munmap(m_map, m_map_bytes);
}

}  // namespace velorn::platform
