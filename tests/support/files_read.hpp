#pragma once
// The files of a folder that were read while a body ran, as the kernel saw them (inotify's access
// events), and the bytes the process read meanwhile.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace velorn::test {

// The names of the files of `folder` read from while `body` runs; none when the kernel's queue of
// events overflowed.
inline std::optional<std::set<std::string>> files_read_in(const std::filesystem::path& folder,
                                                          const std::function<void()>& body) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::set<std::string>{};
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    if (::inotify_add_watch(fd, folder.c_str(), IN_ACCESS) < 0) return std::set<std::string>{};
    body();
    std::set<std::string> read;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_Q_OVERFLOW) return std::nullopt;
            if (e->len > 0 && !(e->mask & IN_ISDIR)) read.insert(e->name);  // not the folder's own listing
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return read;
}

// The bytes this process has read through read(2) and its kin so far ("rchar" of /proc/self/io).
inline std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace velorn::test
