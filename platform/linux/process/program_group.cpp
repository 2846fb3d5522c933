#include "platform/include/program_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace velorn::platform {
namespace {

std::atomic<bool> g_cgroups_disabled{false};

// A small /proc or cgroup file read whole; empty when it cannot be read (the process ended).
std::string group_file_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool group_file_write(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Where the cgroup2 hierarchy is mounted, empty when it is not.
std::string cgroup2_mount() {
    static const std::string mount = [] {
        const auto text = group_file_read("/proc/self/mountinfo");
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = std::min(text.find('\n', start), text.size());
            const std::string_view line(text.data() + start, end - start);
            start = end + 1;
            const auto dash = line.find(" - ");
            if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
            // Fields: id, parent, dev, root, mount point, ...
            std::size_t pos = 0;
            for (int field = 0; field < 4 && pos != std::string_view::npos; ++field) pos = line.find(' ', pos + 1);
            if (pos == std::string_view::npos) continue;
            const auto stop = line.find(' ', pos + 1);
            return std::string(line.substr(pos + 1, stop - pos - 1));
        }
        return std::string();
    }();
    return mount;
}

struct StatFields {
    std::uint32_t ppid = 0;
    std::uint32_t pgrp = 0;
    std::uint64_t start = 0;
    bool ended = true;  // gone, a zombie or dead
};

StatFields stat_fields(std::uint32_t pid) {
    StatFields out;
    const auto stat = group_file_read("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return out;
    // After the name: state(3) ppid(4) pgrp(5) ... starttime(22).
    std::size_t pos = close + 2;
    for (int field = 3; field <= 22 && pos < stat.size(); ++field) {
        const auto end = std::min(stat.find(' ', pos), stat.size());
        const std::string_view v(stat.data() + pos, end - pos);
        if (field == 3) out.ended = v == "Z" || v == "X" || v == "x";
        else if (field == 4) std::from_chars(v.data(), v.data() + v.size(), out.ppid);
        else if (field == 5) std::from_chars(v.data(), v.data() + v.size(), out.pgrp);
        else if (field == 22) std::from_chars(v.data(), v.data() + v.size(), out.start);
        pos = end + 1;
    }
    return out;
}

std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        std::uint32_t pid = 0;
        const std::string_view name(e->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr == name.data() + name.size() && pid > 0)
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

bool in_process_group(const ProgramGroup& g, std::uint32_t pid, const StatFields& f) {
    return f.pgrp == g.leader || (pid == g.leader && f.start == g.leader_start);
}

// The group's cgroup folder and those its programs made below it, deepest first.
std::vector<std::string> cgroup_folders(const std::string& root) {
    std::vector<std::string> out;
    std::vector<std::string> open{root};
    while (!open.empty()) {
        auto dir = std::move(open.back());
        open.pop_back();
        out.push_back(dir);
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (auto* e = ::readdir(d)) {
            if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
            open.push_back(dir + "/" + e->d_name);
        }
        ::closedir(d);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::uint32_t> cgroup_members(const std::string& cgroup) {
    std::vector<std::uint32_t> out;
    const auto mount = cgroup2_mount();
    if (mount.empty() || cgroup.empty()) return out;
    for (const auto& dir : cgroup_folders(mount + cgroup)) {
        const auto text = group_file_read(dir + "/cgroup.procs");
        for (std::size_t start = 0; start < text.size();) {
            const auto end = std::min(text.find('\n', start), text.size());
            std::uint32_t pid = 0;
            if (std::from_chars(text.data() + start, text.data() + end, pid).ec == std::errc{} && pid > 0)
                out.push_back(pid);
            start = end + 1;
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::uint32_t> process_group_members(const ProgramGroup& g) {
    std::map<std::uint32_t, StatFields> table;
    for (auto pid : all_pids()) table.emplace(pid, stat_fields(pid));
    std::set<std::uint32_t> members;
    for (const auto& [pid, f] : table)
        if (in_process_group(g, pid, f)) members.insert(pid);
    // Every descendant of a member, also one that left the process group for a session of its own.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, f] : table)
            if (!members.contains(pid) && members.contains(f.ppid)) grew = members.insert(pid).second || grew;
    }
    std::vector<std::uint32_t> out;
    for (auto pid : members)
        if (!table[pid].ended) out.push_back(pid);
    return out;
}

void signal_all(const std::vector<std::uint32_t>& pids, int sig) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (auto pid : pids)
        if (pid != self && pid > 1) ::kill(static_cast<pid_t>(pid), sig);
}

// Signals the members of every group not signalled yet (SIGKILL: all of them, each round); true when
// no group has a member left.
bool signal_groups(const std::vector<ProgramGroup>& groups, int sig, std::set<std::uint32_t>& signalled) {
    bool empty = true;
    for (const auto& g : groups) {
        auto members = program_group_members(g);
        if (members.empty()) continue;
        empty = false;
        if (sig == SIGKILL && g.kind == ProgramGroup::Kind::Cgroup &&
            group_file_write(cgroup2_mount() + g.cgroup + "/cgroup.kill", "1"))
            continue;
        if (sig != SIGKILL) std::erase_if(members, [&](std::uint32_t pid) { return !signalled.insert(pid).second; });
        signal_all(members, sig);
    }
    return empty;
}

bool wait_groups(const std::vector<ProgramGroup>& groups, int sig, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::set<std::uint32_t> signalled;
    for (;;) {
        // Looked at again on every round: a process forked meanwhile is signalled too.
        if (signal_groups(groups, sig, signalled)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string program_cgroup_make(const std::string& name) {
    if (g_cgroups_disabled) return {};
    const auto mount = cgroup2_mount();
    if (mount.empty()) return {};
    const auto own = process_cgroup(static_cast<std::uint32_t>(::getpid()));
    if (own.empty() || own.ends_with(" (deleted)")) return {};
    const std::string parent = own == "/" ? std::string() : own;
    if (::access((mount + parent).c_str(), W_OK) != 0) return {};
    std::string clean;
    for (char c : name)
        clean += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                     ? c
                     : '_';
    static std::atomic<std::uint64_t> serial{0};
    const std::string path =
        parent + "/velorn-" + clean.substr(0, 64) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    if (::mkdir((mount + path).c_str(), 0755) != 0) return {};
    if (::access((mount + path + "/cgroup.procs").c_str(), W_OK) != 0) {
        ::rmdir((mount + path).c_str());
        return {};
    }
    return path;
}

int program_cgroup_procs_open(const std::string& cgroup) {
    const auto mount = cgroup2_mount();
    if (mount.empty() || cgroup.empty()) return -1;
    return ::open((mount + cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
}

void program_cgroup_remove(const std::string& cgroup) {
    const auto mount = cgroup2_mount();
    if (mount.empty() || cgroup.empty()) return;
    for (const auto& dir : cgroup_folders(mount + cgroup)) ::rmdir(dir.c_str());
}

std::string process_cgroup(std::uint32_t pid) {
    const auto text = group_file_read("/proc/" + std::to_string(pid) + "/cgroup");
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        if (line.starts_with("0::")) return std::string(line.substr(3));
        start = end + 1;
    }
    return {};
}

bool program_group_contains(const ProgramGroup& g, std::uint32_t pid) {
    if (g.kind == ProgramGroup::Kind::Cgroup) {
        const auto cg = process_cgroup(pid);
        return !g.cgroup.empty() && (cg == g.cgroup || cg.starts_with(g.cgroup + "/"));
    }
    // The process or one of its ancestors belongs to the process group.
    for (std::uint32_t p = pid, hops = 0; p > 1 && hops < 64; ++hops) {
        const auto f = stat_fields(p);
        if (f.ended && p == pid) return false;
        if (in_process_group(g, p, f)) return true;
        p = f.ppid;
    }
    return false;
}

std::vector<std::uint32_t> program_group_members(const ProgramGroup& g) {
    if (g.kind == ProgramGroup::Kind::Cgroup) {
        auto members = cgroup_members(g.cgroup);
        std::erase_if(members, [](std::uint32_t pid) { return stat_fields(pid).ended; });
        return members;
    }
    return process_group_members(g);
}

bool program_groups_end(const std::vector<ProgramGroup>& groups, std::chrono::milliseconds grace) {
    if (groups.empty()) return true;
    bool ended = grace.count() > 0 && wait_groups(groups, SIGTERM, grace);
    if (!ended) ended = wait_groups(groups, SIGKILL, std::chrono::seconds(5));
    for (const auto& g : groups)
        if (g.kind == ProgramGroup::Kind::Cgroup) program_cgroup_remove(g.cgroup);
    return ended;
}

void program_cgroups_disable_for_tests(bool disabled) { g_cgroups_disabled = disabled; }

}  // namespace velorn::platform
