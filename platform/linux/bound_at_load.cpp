#include "platform/include/bound_at_load.hpp"

#include <unistd.h>

#include <cstdlib>

namespace velorn::platform {
namespace {

constexpr const char* k_bind_now = "LD_BIND_NOW";
// Set beside LD_BIND_NOW by the start that put it there: the new start takes both out again, and a
// start that finds this without LD_BIND_NOW (a loader that dropped it) does not start again.
constexpr const char* k_restarted = "VELORN_BOUND_AT_LOAD";

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void start_bound_at_load(char** argv) {
    if (set(k_restarted)) {
        ::unsetenv(k_restarted);
        ::unsetenv(k_bind_now);
        return;
    }
    if (set(k_bind_now) || argv == nullptr || argv[0] == nullptr) return;
    if (::setenv(k_bind_now, "1", 1) != 0 || ::setenv(k_restarted, "1", 1) != 0) {
        ::unsetenv(k_restarted);
        ::unsetenv(k_bind_now);
        return;
    }
    ::execv("/proc/self/exe", argv);
    ::unsetenv(k_restarted);
    ::unsetenv(k_bind_now);
}

}  // namespace velorn::platform
