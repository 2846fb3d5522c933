#include "tests/support/memory_map.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velorn::test {

namespace {

// A thread stack's guard: the C library puts one small inaccessible mapping right below each stack it
// makes (an arena's reserve above its used part is far larger).
constexpr std::uintptr_t k_largest_guard = 64 * 1024;
// The C library's allocator gives threads other than the first heaps of their own ("arenas"): each is
// reserved whole at a boundary of this size, inaccessible above the part in use.
constexpr std::uintptr_t k_arena_reserve = 64 * 1024 * 1024;

struct LiveThread {
    long tid = 0;
    std::string name;
    std::uintptr_t sp = 0;  // 0: running elsewhere at the moment read, not known
};

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "nr a1 .. a6 sp pc" while in a system call, "-1 sp pc" while blocked outside one, "running" else.
std::uintptr_t stack_pointer_of(long tid) {
    std::istringstream fields(read_line(fmt::format("/proc/self/task/{}/syscall", tid)));
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 3) return 0;
    return static_cast<std::uintptr_t>(std::strtoull(words[words.size() - 2].c_str(), nullptr, 16));
}

std::vector<LiveThread> live_threads() {
    std::vector<LiveThread> out;
    const long self = ::syscall(SYS_gettid);
    int here = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        LiveThread t;
        t.tid = std::strtol(e->d_name, nullptr, 10);
        t.name = read_line(fmt::format("/proc/self/task/{}/comm", t.tid));
        t.sp = t.tid == self ? reinterpret_cast<std::uintptr_t>(&here) : stack_pointer_of(t.tid);
        out.push_back(std::move(t));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

MemoryMap MemoryMap::read_now() {
    MemoryMap map;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        MemoryRegion r;
        char perms[5] = {};
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*x %*x:%*x %lu %n", &r.start, &r.end, perms, &r.inode,
                        &path_at) < 4)
            continue;
        r.perms = perms;
        if (path_at > 0 && static_cast<std::size_t>(path_at) < line.size()) r.path = line.substr(path_at);
        if (!map.m_regions.empty()) {
            const MemoryRegion& below = map.m_regions.back();
            r.guard_below = below.end == r.start && below.perms.starts_with("---") && below.inode == 0 &&
                            below.end - below.start <= k_largest_guard;
        }
        map.m_regions.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < map.m_regions.size(); ++i) {
        MemoryRegion& r = map.m_regions[i];
        if (r.inode != 0 || !r.path.empty() || r.start % k_arena_reserve != 0) continue;
        const MemoryRegion* above = i + 1 < map.m_regions.size() ? &map.m_regions[i + 1] : nullptr;
        r.arena = r.end - r.start == k_arena_reserve ||
                  (above && above->start == r.end && above->perms.starts_with("---") && above->inode == 0 &&
                   above->end - r.start <= k_arena_reserve);
    }
    for (const LiveThread& t : live_threads()) {
        if (t.sp == 0) continue;
        for (MemoryRegion& r : map.m_regions) {
            if (t.sp < r.start || t.sp >= r.end) continue;
            r.thread += fmt::format("{}{} ({})", r.thread.empty() ? "" : ", ", t.tid, t.name);
            break;
        }
    }
    return map;
}

std::string MemoryMap::describe(std::uintptr_t address) const {
    for (const MemoryRegion& r : m_regions) {
        if (address < r.start || address >= r.end) continue;
        std::string kind;
        bool stack = false;
        if (!r.thread.empty()) {
            kind = fmt::format("{}stack of live thread {}", r.path == "[stack]" ? "[stack], the " : "", r.thread);
            stack = true;
        } else if (r.path == "[stack]") {
            kind = "[stack]";
            stack = true;
        } else if (!r.path.empty()) {
            kind = r.path;
        } else if (r.arena) {
            kind = "anonymous at a 64 MiB boundary with its reserve above: a heap the C library's allocator "
                   "gives other threads than the first (an arena)";
        } else if (r.guard_below) {
            kind = "anonymous with a guard page below, no live thread's stack pointer inside: a stack of a thread "
                   "that ended, kept for reuse, a signal stack, or the stack of a thread running while the "
                   "threads were read";
            stack = true;
        } else {
            kind = "anonymous";
        }
        std::string where = fmt::format("{:#x} in {:x}-{:x} ({} KiB) {} {}, +{:#x}", address, r.start, r.end,
                                        (r.end - r.start) / 1024, r.perms, kind, address - r.start);
        if (stack) where += fmt::format(" ({:#x} below its top)", r.end - address);
        return where;
    }
    return fmt::format("{:#x} in no mapping read", address);
}

}  // namespace velorn::test
