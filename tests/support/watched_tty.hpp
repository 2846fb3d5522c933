#pragma once
// A terminal device of the test's own (a pseudo-terminal's far end under /dev/pts) and a watch that
// tells whether anything opened it for I/O since the last look. Opening it only to name it (O_PATH)
// does not count.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace velorn::test {

class WatchedTty {
public:
    // None where this machine gives no pseudo-terminals.
    static std::optional<WatchedTty> open() {
        WatchedTty t;
        t.m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (t.m_master < 0 || ::grantpt(t.m_master) != 0 || ::unlockpt(t.m_master) != 0) return std::nullopt;
        const char* name = ::ptsname(t.m_master);
        if (!name) return std::nullopt;
        t.m_path = name;
        t.m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (t.m_watch < 0 || ::inotify_add_watch(t.m_watch, name, IN_OPEN) < 0) return std::nullopt;
        return t;
    }
    WatchedTty(WatchedTty&& o) noexcept
        : m_master(std::exchange(o.m_master, -1)), m_watch(std::exchange(o.m_watch, -1)), m_path(std::move(o.m_path)) {}
    WatchedTty(const WatchedTty&) = delete;
    ~WatchedTty() {
        if (m_watch >= 0) ::close(m_watch);
        if (m_master >= 0) ::close(m_master);
    }

    const std::filesystem::path& path() const { return m_path; }
    // The events are queued by the open itself, so a call after the open returned sees them.
    bool opened() const {
        alignas(inotify_event) char buf[4096];
        bool any = false;
        while (::read(m_watch, buf, sizeof buf) > 0) any = true;
        return any;
    }

private:
    WatchedTty() = default;
    int m_master = -1;
    int m_watch = -1;
    std::filesystem::path m_path;
};

}  // namespace velorn::test
