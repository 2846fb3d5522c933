// A library whose initialiser keeps the loader busy until the test lets it go: a dlopen() of it holds
// the loader's lock meanwhile, as a library's initialiser does in any program. It writes a byte to the
// descriptor VELORN_TEST_LOADER_HELD names once it runs, then waits for one on VELORN_TEST_LOADER_GO.

#include <stdlib.h>
#include <unistd.h>

static int descriptor(const char* name) {
    const char* value = getenv(name);
    return value ? atoi(value) : -1;
}

__attribute__((constructor)) static void hold_the_loader(void) {
    const int held = descriptor("VELORN_TEST_LOADER_HELD");
    const int go = descriptor("VELORN_TEST_LOADER_GO");
    if (held < 0 || go < 0) return;
    char byte = 'h';
    (void)!write(held, &byte, 1);
    (void)!read(go, &byte, 1);
}
