#include "app/src/ext/background/js_alloc_ceiling.hpp"

#include <link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
}

namespace velorn::app::ext {
namespace {

// The engine library's executable segments: [g_engine_begin, g_engine_end).
std::atomic<std::uintptr_t> g_engine_begin{0};
std::atomic<std::uintptr_t> g_engine_end{0};

// Plain data in this program's own thread storage: reading it allocates nothing.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_ceiling = 0;

bool js_alloc_refused(std::size_t bytes, const void* caller) {
    if (t_ceiling == 0 || bytes <= t_ceiling) return false;
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= g_engine_begin.load(std::memory_order_relaxed) && at < g_engine_end.load(std::memory_order_relaxed);
}

}  // namespace

void js_alloc_ceiling_find_engine(const void* engine_function) {
    static std::once_flag once;
    std::call_once(once, [engine_function] {
        struct Found {
            std::uintptr_t inside;
            std::uintptr_t begin = UINTPTR_MAX, end = 0;
        } found{reinterpret_cast<std::uintptr_t>(engine_function)};
        ::dl_iterate_phdr(
            [](dl_phdr_info* object, std::size_t, void* data) {
                auto* f = static_cast<Found*>(data);
                Found seen{f->inside};
                bool holds = false;
                for (int i = 0; i < object->dlpi_phnum; ++i) {
                    const auto& ph = object->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD) continue;
                    const std::uintptr_t begin = object->dlpi_addr + ph.p_vaddr;
                    if (f->inside >= begin && f->inside < begin + ph.p_memsz) holds = true;
                    if (!(ph.p_flags & PF_X)) continue;
                    seen.begin = std::min(seen.begin, begin);
                    seen.end = std::max(seen.end, begin + ph.p_memsz);
                }
                if (!holds) return 0;
                *f = seen;
                return 1;
            },
            &found);
        if (found.end <= found.begin) return;
        // The start first: a look between the two stores sees an empty range.
        g_engine_begin.store(found.begin);
        g_engine_end.store(found.end);
    });
}

JsAllocCeiling::JsAllocCeiling(std::size_t bytes) : m_outer(t_ceiling) { t_ceiling = bytes; }
JsAllocCeiling::~JsAllocCeiling() { t_ceiling = m_outer; }

}  // namespace velorn::app::ext

// The C library's allocator, with the ceiling above. free() stays the C library's own: every block
// still comes from it.
extern "C" void* malloc(std::size_t size) noexcept {
    if (velorn::app::ext::js_alloc_refused(size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (!__builtin_mul_overflow(count, size, &bytes) &&
        velorn::app::ext::js_alloc_refused(bytes, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* ptr, std::size_t size) noexcept {
    if (velorn::app::ext::js_alloc_refused(size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(ptr, size);
}
