#pragma once
// A gate on the opening of files in a folder (fanotify permission events), for tests that act at the
// moment a writer opens a file. Needs the right to watch a file system (root).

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

// Holds every file opened in a folder until it is answered, and runs `step` once, while the first
// file whose name ends with `suffix` is held: the moment between a writer's first file and its next
// step. Needs the right to watch a file system (root).
class OpenGate {
public:
    OpenGate(const std::filesystem::path& folder, std::string suffix, std::function<void()> step)
        : m_suffix(std::move(suffix)), m_step(std::move(step)) {
        m_fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fan < 0) return;
        if (::fanotify_mark(m_fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
            ::close(m_fan);
            m_fan = -1;
            return;
        }
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { answer(); });
    }
    ~OpenGate() {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            (void)::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_stop >= 0) ::close(m_stop);
        if (m_fan >= 0) ::close(m_fan);  // what is still held is let through
    }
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
                if (m_step && len > 0 && std::string_view(name, static_cast<std::size_t>(len)).ends_with(m_suffix))
                    std::exchange(m_step, nullptr)();
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)::write(m_fan, &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    }

    std::string m_suffix;
    std::function<void()> m_step;
    int m_fan = -1;
    int m_stop = -1;
    std::thread m_thread;
};

}  // namespace velorn::test
