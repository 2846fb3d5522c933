// An allocator preloaded into a test program that must never be called: each member of the C
// library's family it defines ends the program, naming itself. Its names carry no symbol version, as
// most allocators' (the C library's checking allocator gives its own hidden versions).

#include <stddef.h>
#include <string.h>
#include <unistd.h>

static void never(const char* name) {
    static const char lead[] = "the preloaded allocator was called: ";
    (void)!write(STDERR_FILENO, lead, sizeof lead - 1);
    (void)!write(STDERR_FILENO, name, strlen(name));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(86);
}

void* malloc(size_t size) { (void)size; never("malloc"); return NULL; }
void* calloc(size_t count, size_t size) { (void)count; (void)size; never("calloc"); return NULL; }
void* realloc(void* ptr, size_t size) { (void)ptr; (void)size; never("realloc"); return NULL; }
void* reallocarray(void* ptr, size_t count, size_t size) {
    (void)ptr; (void)count; (void)size; never("reallocarray"); return NULL;
}
void free(void* ptr) { (void)ptr; never("free"); }
void* memalign(size_t alignment, size_t size) { (void)alignment; (void)size; never("memalign"); return NULL; }
void* aligned_alloc(size_t alignment, size_t size) {
    (void)alignment; (void)size; never("aligned_alloc"); return NULL;
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    (void)out; (void)alignment; (void)size; never("posix_memalign"); return 12;
}
void* valloc(size_t size) { (void)size; never("valloc"); return NULL; }
void* pvalloc(size_t size) { (void)size; never("pvalloc"); return NULL; }
size_t malloc_usable_size(void* ptr) { (void)ptr; never("malloc_usable_size"); return 0; }
