#include "app/src/ext/background/js/alloc_ceiling.hpp"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The members of the family the C library has no internal name for, as its own functions (what they
// accept and answer is the C library's, whichever its version): looked up in the C library itself (a
// preloaded allocator would answer for blocks it never made) as the program starts, so that no later
// call of the family waits on the loader. Its lock and its allocations, met inside an allocation, a
// fork child or a signal handler, could hang or recurse.
struct LibcFamily {
    void* (*aligned_alloc)(std::size_t, std::size_t) = nullptr;
    int (*posix_memalign)(void**, std::size_t, std::size_t) = nullptr;
    void* (*reallocarray)(void*, std::size_t, std::size_t) = nullptr;
    std::size_t (*malloc_usable_size)(void*) = nullptr;
};
LibcFamily g_libc_family;
std::once_flag g_libc_family_once;
std::atomic<bool> g_libc_family_found{false};

template <class Fn>
void find_in_libc(void* libc, const char* name, Fn& out) {
    out = libc ? reinterpret_cast<Fn>(::dlsym(libc, name)) : nullptr;
    if (out) return;
    // Only another C library than the one this program was linked against lacks one.
    const char* lead = "velorn: the C library has no ";
    (void)!::write(STDERR_FILENO, lead, std::strlen(lead));
    (void)!::write(STDERR_FILENO, name, std::strlen(name));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

void find_libc_family() {
    LibcFamily found;
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    find_in_libc(libc, "aligned_alloc", found.aligned_alloc);
    find_in_libc(libc, "posix_memalign", found.posix_memalign);
    find_in_libc(libc, "reallocarray", found.reallocarray);
    find_in_libc(libc, "malloc_usable_size", found.malloc_usable_size);
    ::dlclose(libc);
    g_libc_family = found;
    g_libc_family_found.store(true, std::memory_order_release);
}

const LibcFamily& libc_family() {
    // Found already, but in a call from the initialiser of a library, which runs before the program's
    // (inside the loader, which may be entered again there).
    if (!g_libc_family_found.load(std::memory_order_acquire)) std::call_once(g_libc_family_once, find_libc_family);
    return g_libc_family;
}

// The first of the program's own initialisers. Not a pre-initialiser: the C library's initialiser has
// not run then, and a dlopen() runs it, without the program's arguments and environment.
[[gnu::constructor(101)]] void find_libc_family_at_start() { (void)libc_family(); }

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
// from the C library and goes back to it, and each call answers as the C library's own. Only malloc,
// calloc and realloc would leave free() and the aligned calls to whichever allocator comes next: one
// preloaded into the program (a memory debugger, another allocator) was then handed blocks it never
// gave out, and the program ended at its first free. The family's statistics and settings (mallinfo,
// mallinfo2, malloc_info, malloc_stats, malloc_trim, mallopt) stay with whichever allocator answers
// them: they hand out and take back no block. An address-sanitizer build keeps its own allocator
// for the whole family (its operator new and its free would otherwise meet blocks of the other), and
// so has no ceiling.
#ifndef __SANITIZE_ADDRESS__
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
    if (!__builtin_mul_overflow(count, size, &bytes) &&
        velorn::app::ext::js_alloc_refused(bytes, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return velorn::app::ext::libc_family().reallocarray(ptr, count, size);
}

extern "C" void free(void* ptr) noexcept { __libc_free(ptr); }

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return velorn::app::ext::libc_family().aligned_alloc(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    return velorn::app::ext::libc_family().posix_memalign(out, alignment, size);
}

extern "C" void* valloc(std::size_t size) noexcept { return __libc_valloc(size); }

extern "C" void* pvalloc(std::size_t size) noexcept { return __libc_pvalloc(size); }

extern "C" std::size_t malloc_usable_size(void* ptr) noexcept {
    return velorn::app::ext::libc_family().malloc_usable_size(ptr);
}
#endif  // __SANITIZE_ADDRESS__
