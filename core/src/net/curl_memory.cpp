#include "core/src/net/curl_memory.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::net {
namespace {

void* curl_wiped_malloc(size_t n) { return std::malloc(n); }

void curl_wiped_free(void* p) {
    if (!p) return;
    secret_store::wipe_memory(p, malloc_usable_size(p));
    std::free(p);
}

// Grows by copying, so the old block is wiped before it goes back to the allocator.
void* curl_wiped_realloc(void* p, size_t n) {
    if (!p) return std::malloc(n);
    const size_t held = malloc_usable_size(p);
    if (n <= held) return p;
    void* grown = std::malloc(n);
    if (!grown) return nullptr;
    std::memcpy(grown, p, held);
    curl_wiped_free(p);
    return grown;
}

char* curl_wiped_strdup(const char* s) {
    const size_t n = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

void* curl_wiped_calloc(size_t count, size_t size) { return std::calloc(count, size); }

}  // namespace

void curl_global_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_wiped_malloc, curl_wiped_free, curl_wiped_realloc,
                             curl_wiped_strdup, curl_wiped_calloc);
    });
}

}  // namespace velorn::core::net
