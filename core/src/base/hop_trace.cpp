#include "core/src/base/hop_trace.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velorn::hop_trace {
namespace {

int trace_fd() {
    static const int fd = [] {
        const char* path = std::getenv("VELORN_HOP_TRACE");
        if (!path || !*path) return -1;
        return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }();
    return fd;
}

}  // namespace

bool on() { return trace_fd() >= 0; }

void write_mark(const char* hop, std::int64_t at_ns) {
    if (at_ns == 0) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        at_ns = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
    char line[96];
    const int n = std::snprintf(line, sizeof(line), "%d %s %lld\n", static_cast<int>(::getpid()), hop,
                                static_cast<long long>(at_ns));
    // One write per line: appends of this size land whole.
    if (n > 0) (void)!::write(trace_fd(), line, static_cast<std::size_t>(n));
}

}  // namespace velorn::hop_trace
