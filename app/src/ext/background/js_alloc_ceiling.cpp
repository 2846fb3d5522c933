#include "app/src/ext/background/js_alloc_ceiling.hpp"

#include <dlfcn.h>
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
void __libc_free(void* ptr);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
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

// The C library's allocator, with the ceiling above, and the rest of its family: every block comes
// from the C library and goes back to it. Only malloc, calloc and realloc would leave free() and the
// aligned calls to whichever allocator comes next: one preloaded into the program (a memory debugger,
// another allocator) was then handed blocks it never gave out, and the program ended at its first free.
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

extern "C" void* reallocarray(void* ptr, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (velorn::app::ext::js_alloc_refused(bytes, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(ptr, bytes);
}

extern "C" void free(void* ptr) noexcept { __libc_free(ptr); }

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    // As the C library's own: any power of two (C17).
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

extern "C" void* valloc(std::size_t size) noexcept { return __libc_valloc(size); }

extern "C" void* pvalloc(std::size_t size) noexcept { return __libc_pvalloc(size); }

// The C library's own answer, not a preloaded allocator's (which would read its own headers in a
// block it never made). It has no internal name to call: looked up once in the C library itself.
extern "C" std::size_t malloc_usable_size(void* ptr) noexcept {
    using Usable = std::size_t (*)(void*);
    static const Usable libc_usable = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        Usable found = libc ? reinterpret_cast<Usable>(::dlsym(libc, "malloc_usable_size")) : nullptr;
        if (libc) ::dlclose(libc);
        return found;
    }();
    return libc_usable ? libc_usable(ptr) : 0;
}
