// Every abort() of this program's own code lands here (linked with --wrap=abort): the script engine's
// library exports an abort that would take the C library's place.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

extern "C" [[noreturn]] void __wrap_abort() {
    using AbortFn = void (*)();
    static const auto libc_abort = reinterpret_cast<AbortFn>(dlvsym(RTLD_DEFAULT, "abort", "GLIBC_2.2.5"));
    if (libc_abort) libc_abort();
    // Without it, end as it would: by SIGABRT, which the crash catcher sees like any other.
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
    ::_exit(127);
}
