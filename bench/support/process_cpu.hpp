#pragma once
// CPU time of this process and of the stand-in service it started, for the benchmarks' "cpu_ms" and
// "service_cpu_ms" counters.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace velorn::bench {

// User and system time of a rusage, in milliseconds.
inline double cpu_ms(const rusage& ru) {
    auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

inline double self_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return cpu_ms(ru);
}

// The CPU time of this process's children that were waited for (a reference tool's processes).
inline double children_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return cpu_ms(ru);
}

// A process's CPU time so far (its /proc stat), in milliseconds; 0 when it cannot be read.
inline double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    }
    return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's child that runs the stand-in service; 0 when there is none.
inline pid_t standin_pid() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string st((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = st.rfind(')');
        if (close == std::string::npos || text.find("standin.py") == std::string::npos) continue;
        std::istringstream fields(st.substr(close + 2));
        std::string state_field;
        pid_t parent = 0;
        fields >> state_field >> parent;
        if (parent == ::getpid()) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace velorn::bench
