#pragma once
// Runs a piece of a test in a forked child whose address space may grow by no more than `extra_bytes`:
// an allocation past it fails at once (std::bad_alloc), without taking the machine's memory, so a
// reader that sizes a buffer from a file shows itself by the child's end.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace velorn::test {

// What the huge-file cases put in a state file's place: `start`, then zeros up to 64 GiB, sparse, so it
// takes no disk.
inline constexpr std::uintmax_t k_huge_sparse_bytes = std::uintmax_t{64} << 30;
inline void write_huge_sparse(const std::filesystem::path& file, std::string_view start,
                              std::uintmax_t size = k_huge_sparse_bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << start;
    std::filesystem::resize_file(file, size);
}

// The exit status `run_with_memory_limit` gives when the body threw (a reader that sized a buffer from
// the file throws std::bad_alloc past the limit).
inline constexpr int k_memory_limit_threw = 125;

// The child's exit status: what `body` returned, k_memory_limit_threw when it threw, or -1 when the
// child did not exit normally.
inline int run_with_memory_limit(std::size_t extra_bytes, const std::function<int()>& body) {
    std::uint64_t size_kb = 0;
    {
        std::ifstream status("/proc/self/status");
        std::string name;
        while (status >> name) {
            if (name == "VmSize:" && status >> size_kb) break;
            status.ignore(4096, '\n');
        }
    }
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const rlim_t cap = static_cast<rlim_t>(size_kb * 1024 + extra_bytes);
        const rlimit lim{cap, cap};
        ::setrlimit(RLIMIT_AS, &lim);
        // Whatever the body throws (std::bad_alloc above all) ends the child here: left to the test
        // framework, the child would report it and go on to run the rest of the suite as a second copy.
        int code = -1;
        try {
            code = body();
        } catch (...) {
            ::_exit(k_memory_limit_threw);
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velorn::test
