#pragma once
// Requests handed to one worker thread, which the first of them starts: a queue behind a mutex, and an
// eventfd the worker polls beside its own descriptors. Closing wakes the worker and joins it. The
// worker's answers go to the GTK thread.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "platform/linux/main_context.hpp"

namespace velorn::platform {

// Runs `done(value)` on the GTK thread; when the loop has ended, `done` gets "unavailable" instead.
template <class Done, class Value>
void answer_on_gtk(Done done, Value value) {
    if (!done) return;
    auto once = std::make_shared<Done>(std::move(done));
    invoke_on_gtk([once, value = std::move(value)]() mutable { (*once)(std::move(value)); },
                  [once] { (*once)(fail("unavailable", "clipboard: the GTK main loop has ended")); });
}

template <class Request>
class WorkerQueue {
public:
    WorkerQueue() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WorkerQueue() {
        if (m_wake >= 0) ::close(m_wake);
    }
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Queues `request`, first starting the worker with `start` (called under the lock, gives the
    // thread) when none runs: true. False when closed, the start's error when it failed; the request
    // is then left with the caller to answer.
    template <class Start>
    Result<bool> push(Request& request, Start&& start) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_wake < 0) return false;
            if (!m_thread.joinable()) {
                Result<NamedThread> started = start();
                if (!started) return std::unexpected(started.error());
                m_thread = std::move(*started);
            }
            m_queue.push_back(std::move(request));
        }
        nudge();
        return true;
    }

    // The worker: takes what was queued; true once the queue is closed.
    bool take(std::deque<Request>& out) {
        std::lock_guard lock(m_mutex);
        out.swap(m_queue);
        return m_closed;
    }

    int wake_fd() const { return m_wake; }
    // The worker, after its poll saw wake_fd readable.
    void drain_wake() const {
        std::uint64_t count = 0;
        (void)!::read(m_wake, &count, sizeof count);
    }

    void close() {
        NamedThread thread;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            thread = std::move(m_thread);
        }
        nudge();
        if (thread.joinable()) thread.join();
    }

private:
    void nudge() const {
        const std::uint64_t one = 1;
        if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof one);
    }

    std::mutex m_mutex;
    std::deque<Request> m_queue;  // behind m_mutex
    bool m_closed = false;        // behind m_mutex
    NamedThread m_thread;         // behind m_mutex
    const int m_wake;
};

}  // namespace velorn::platform
