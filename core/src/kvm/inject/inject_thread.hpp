#pragma once
// The "kvm-inject" thread of one session in which a peer controls this computer: it makes, ends and
// owns the injection state and the injector, which are reached only through its bounded command queue.
// A queue that overflows ends the session ("rate_limited") instead of growing. However it ends (Stop,
// the owner dropping it, an overflow), every held key and button is released on it. A Reset or Stop
// overtakes the input queued before it: nothing of the peer that left is injected after. The
// input-desktop probe (bus calls, X round trips) runs on a "kvm-desktop" thread of its own every 250 ms,
// so no injection waits on it; the injection thread reads the last answer.
//
// The queue is taken by one side at a time, in order: the thread, or a sender whose frame ends while
// the thread waits idle with nothing queued before it. That sender injects the frame itself before its
// send returns (no wake-up of the thread on the way: an injection is a few writes to the display);
// while the thread or another sender has the queue, a send only queues and never waits.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/kvm/inject/inject_state.hpp"

namespace velorn::core::kvm::inject {

struct InjectInput {
    InputMsg msg;
};
struct InjectFrameDone {};
struct InjectPingDone {};
struct InjectReset {};
struct InjectStop {};
struct InjectMonitors {
    std::vector<Rect> monitors;
};
using InjectCmd = std::variant<InjectInput, InjectFrameDone, InjectPingDone, InjectReset, InjectStop, InjectMonitors>;

inline constexpr std::size_t k_inject_queue_limit = 16'384;

struct InjectStart {
    std::string session_id;
    std::vector<Rect> monitors;
    std::unique_ptr<Injector> injector;
    InjectHooks hooks;
    // The input-desktop state (0 open, 1 secure, 4 dialog, 5 elevated); absent: always 0.
    std::function<std::uint8_t()> desktop_state;
};

class InjectThread {
public:
    // Starts the thread; fails with "thread_failed" when it cannot start.
    static Result<std::unique_ptr<InjectThread>> start(InjectStart args);
    // Stops the thread and waits for it (releasing everything held).
    ~InjectThread();
    InjectThread(const InjectThread&) = delete;
    InjectThread& operator=(const InjectThread&) = delete;

    // From any thread. False when the thread has ended or the queue is full; a full queue also ends
    // the session. The end of a frame sent while the queue is free is injected on the caller's thread.
    bool send(InjectCmd cmd);
    void stop() { (void)send(InjectStop{}); }

private:
    InjectThread() = default;
    void run(InjectStart args);
    // The commands taken from the queue, in order, by whichever side has it; true at a Stop.
    bool take(InjectState& state, std::deque<InjectCmd>& commands, std::uint64_t cuts);
    // On a sender that took the queue: the taken frame injected, then the queue given back.
    void inject_here(std::deque<InjectCmd> commands, std::uint64_t cuts);
    void poll_desktop(const std::function<std::uint8_t()>& probe);
    // With m_mutex held: queues a Reset or Stop after dropping the input queued before it.
    void queue_cut(InjectCmd cmd);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<InjectCmd> m_queue;
    bool m_closed = false;
    bool m_overflow = false;
    std::atomic<std::uint64_t> m_cuts{0};  // Resets and Stops queued; input taken before one is dropped
    // The queue is being worked on (by the thread or a sender); the thread keeps it from its Stop on.
    bool m_taken = true;
    bool m_thread_waits = false;  // the thread waits for a sender to give the queue back
    bool m_stopping = false;      // a Stop is queued: only the thread takes the queue
    // The thread's state and desktop probe, for a sender that took the queue.
    InjectState* m_state = nullptr;
    const std::function<std::uint8_t()>* m_desktop_probe = nullptr;
    NamedThread m_thread;

    std::atomic<std::uint8_t> m_desktop{k_desktop_open};
    std::mutex m_desktop_mutex;
    std::condition_variable m_desktop_wake;
    bool m_desktop_stop = false;
    NamedThread m_desktop_thread;
};

}  // namespace velorn::core::kvm::inject
