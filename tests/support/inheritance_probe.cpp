#include "tests/support/inheritance_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace velorn::test {

namespace fs = std::filesystem;

bool InheritedReport::holds(const std::string& target) const {
    return std::find(fds.begin(), fds.end(), target) != fds.end();
}

bool InheritedReport::parent_holds(const std::string& target) const {
    return std::find(parent_fds.begin(), parent_fds.end(), target) != parent_fds.end();
}

InheritanceProbe::InheritanceProbe(const fs::path& dir) : m_fifo(dir / "inherited.fifo"), m_held(dir / "inherited.held") {
    ::mkfifo(m_fifo.c_str(), 0666);
    ::chmod(m_fifo.c_str(), 0666);
    // Opened before any writer: the script's open does not wait, and no end is seen before it.
    m_read_fd = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_held_fd = ::open(m_held.c_str(), O_CREAT | O_RDWR, 0644);  // inheritable on purpose
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &m_old_pipe);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &m_old_mask);
}

InheritanceProbe::~InheritanceProbe() {
    ::pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
    ::sigaction(SIGPIPE, &m_old_pipe, nullptr);
    if (m_held_fd >= 0) ::close(m_held_fd);
    if (m_read_fd >= 0) ::close(m_read_fd);
}

void InheritanceProbe::write_script(const fs::path& path, bool parent) const {
    {
        std::ofstream out(path);
        // The signal sets first and with built-ins only: the shell blocks every signal while it forks.
        out << "#!/bin/sh\n{\n"
            << "while read -r k v; do case $k in SigIgn:|SigBlk:) echo \"$k $v\";; esac; done < /proc/$$/status\n"
            << "for f in /proc/$$/fd/*; do echo \"fd $(readlink \"$f\")\"; done\n";
        if (parent) out << "for f in /proc/$PPID/fd/*; do echo \"pfd $(readlink \"$f\")\"; done\n";
        out << "} > '" << m_fifo.string() << "'\n";
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

std::optional<InheritedReport> InheritanceProbe::read(std::chrono::milliseconds timeout) {
    if (m_read_fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    bool got_any = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_read_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(m_read_fd, buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
            got_any = true;
        } else if (got == 0 && (got_any || (p.revents & POLLHUP))) {
            break;  // the script closed its end
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
    }
    InheritedReport report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("fd ")) report.fds.push_back(line.substr(3));
        else if (line.starts_with("pfd ")) report.parent_fds.push_back(line.substr(4));
        else if (line.starts_with("SigIgn:")) report.ignored = std::stoull(line.substr(7), nullptr, 16);
        else if (line.starts_with("SigBlk:")) report.blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    return report;
}

}  // namespace velorn::test
