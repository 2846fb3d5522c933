#pragma once
// WebKit's web processes this test process started, found through /proc.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace velorn::shell::test_web_processes {

// The parent pid and the command name of a process, from /proc/<pid>/stat.
inline bool stat_of(pid_t pid, pid_t& parent, std::string& name) {
    std::string text;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;  // the process ended while it was read (libstdc++ throws on ESRCH)
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    rest >> state >> parent;
    return static_cast<bool>(rest);
}

// WebKit's web processes started by this test process (at any depth).
inline std::set<pid_t> web_processes() {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string dir = e.path().filename().string();
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(dir);
        pid_t parent = 0;
        std::string name;
        if (!stat_of(pid, parent, name) || !name.starts_with("WebKitWebProc")) continue;
        for (pid_t up = parent; up > 1;) {
            if (up == self) {
                out.insert(pid);
                break;
            }
            std::string up_name;
            if (!stat_of(up, up, up_name)) break;
        }
    }
    return out;
}

// Those started since `before` was taken.
inline std::set<pid_t> web_processes_since(const std::set<pid_t>& before) {
    std::set<pid_t> mine;
    for (pid_t pid : web_processes())
        if (!before.contains(pid)) mine.insert(pid);
    return mine;
}

}  // namespace velorn::shell::test_web_processes
