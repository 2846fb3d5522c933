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

// The calling thread's total wait on the run queue, in nanoseconds; -1 when unknown.
std::int64_t run_queue_wait() {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", static_cast<int>(::gettid()));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return -1;
    long long on_cpu = 0, waited = 0;
    const int got = std::fscanf(f, "%lld %lld", &on_cpu, &waited);
    std::fclose(f);
    return got == 2 ? waited : -1;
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

void write_thread_wake(const char* hop) {
    thread_local std::int64_t last = -1;
    write_mark(hop, 0);
    const std::int64_t waited = run_queue_wait();
    if (waited >= 0 && last >= 0) {
        char name[48];
        std::snprintf(name, sizeof(name), "%s_rq", hop);
        write_mark(name, waited - last + 1);  // + 1: 0 would read as now
    }
    last = waited;
}

}  // namespace velorn::hop_trace
