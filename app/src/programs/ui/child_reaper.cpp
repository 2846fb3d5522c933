#include "app/src/programs/ui/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/src/base/log.hpp"

namespace velorn::app::programs::ui {
namespace {
inline constexpr log::Target k_log{"app_lib::program_ui::bg"};
}

ChildReaper::ChildReaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
    close();
    if (m_wake >= 0) ::close(m_wake);
}

void ChildReaper::hand_over(platform::HeldProcess child) {
    if (child.ended()) {
        child.collect();
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_closing || m_wake < 0) return;
    if (!m_thread) {
        auto thread = NamedThread::spawn("velorn-prog-reap", [this] { run(); });
        if (!thread) {
            k_log.warn("[program-bg] toplayıcı başlatılamadı: {}", thread.error().text());
            return;
        }
        m_thread = std::move(*thread);
    }
    m_children.push_back(std::move(child));
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

void ChildReaper::close() {
    std::optional<NamedThread> thread;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        thread = std::move(m_thread);
        m_thread.reset();
    }
    if (!thread) return;
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    thread->join();
}

void ChildReaper::run() {
    std::vector<pollfd> fds;
    bool warned = false;
    for (;;) {
        fds.assign(1, pollfd{m_wake, POLLIN, 0});
        {
            std::lock_guard lock(m_mutex);
            if (m_closing) return;
            for (const auto& c : m_children) fds.push_back(pollfd{c.descriptor(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            // Without the children's descriptors it still looks at them once a second.
            if (!std::exchange(warned, true)) k_log.warn("[program-bg] toplayıcı bekleyemedi: errno {}", errno);
            fds.resize(1);
            (void)::poll(fds.data(), 1, 1000);
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(m_wake, &count, sizeof count);
        }
        std::vector<platform::HeldProcess> ended;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_children.begin(); it != m_children.end();) {
                if (it->ended()) {
                    ended.push_back(std::move(*it));
                    it = m_children.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : ended) c.collect();
    }
}

}  // namespace velorn::app::programs::ui
