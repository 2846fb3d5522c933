#pragma once
// Gates on the opening or the reading of files (fanotify permission events), for tests that act at
// the moment a writer opens a file or between a reader's reads. Need the right to watch a file
// system (root).

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velorn::test {

// Holds each event of `mask` on what `path` names (with FAN_EVENT_ON_CHILD, the files of a folder)
// until `held` was told the path of the file it is about; then lets it go on.
class PermissionGate {
public:
    PermissionGate(const std::filesystem::path& path, std::uint64_t mask, std::function<void(std::string_view)> held)
        : m_held(std::move(held)) {
        m_fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fan < 0) return;
        if (::fanotify_mark(m_fan, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
            ::close(m_fan);
            m_fan = -1;
            return;
        }
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { answer(); });
    }
    ~PermissionGate() {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            (void)::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_stop >= 0) ::close(m_stop);
        if (m_fan >= 0) ::close(m_fan);  // what is still held is let through
    }
    PermissionGate(const PermissionGate&) = delete;
    PermissionGate& operator=(const PermissionGate&) = delete;
    bool watching() const { return m_fan >= 0; }

private:
    void answer() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{m_fan, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
            const ssize_t n = ::read(m_fan, buf, sizeof buf);
            if (n <= 0) return;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                char name[4096];
                const ssize_t len =
                    ::readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), name, sizeof name - 1);
                if (len > 0) m_held(std::string_view(name, static_cast<std::size_t>(len)));
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)::write(m_fan, &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    }

    std::function<void(std::string_view)> m_held;
    int m_fan = -1;
    int m_stop = -1;
    std::thread m_thread;
};

// Holds every file opened in a folder until it is answered, and runs `step` once, while the first
// file whose name ends with `suffix` is held: the moment between a writer's first file and its next
// step.
class OpenGate {
public:
    OpenGate(const std::filesystem::path& folder, std::string suffix, std::function<void()> step)
        : m_gate(folder, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                 [suffix = std::move(suffix), step = std::move(step)](std::string_view name) mutable {
                     if (step && name.ends_with(suffix)) std::exchange(step, nullptr)();
                 }) {}
    bool watching() const { return m_gate.watching(); }

private:
    PermissionGate m_gate;
};

// Holds every read of one file, and runs `step` once, while its `nth` read (counted from 1, whoever
// reads) waits: the moment between a reader's blocks. The file is followed by its inode, through
// a rewrite in place as well.
class ReadGate {
public:
    ReadGate(const std::filesystem::path& file, int nth, std::function<void()> step)
        : m_gate(file, FAN_ACCESS_PERM, [nth, seen = 0, step = std::move(step)](std::string_view) mutable {
              if (++seen == nth && step) std::exchange(step, nullptr)();
          }) {}
    bool watching() const { return m_gate.watching(); }

private:
    PermissionGate m_gate;
};

}  // namespace velorn::test
