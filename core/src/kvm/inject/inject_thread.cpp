#include "core/src/kvm/inject/inject_thread.hpp"

#include <algorithm>
#include <chrono>

#include "core/src/base/hop_trace.hpp"
#include "core/src/base/thread_priority.hpp"

namespace velorn::core::kvm::inject {
namespace {
constexpr auto k_inject_wait = std::chrono::milliseconds(100);
constexpr auto k_desktop_every = std::chrono::milliseconds(250);
}  // namespace

Result<std::unique_ptr<InjectThread>> InjectThread::start(InjectStart args) {
    std::unique_ptr<InjectThread> self(new InjectThread());
    InjectThread* raw = self.get();
    if (auto probe = std::move(args.desktop_state)) {
        args.desktop_state = [raw] { return raw->m_desktop.load(); };
        auto poller = NamedThread::spawn("kvm-desktop", [raw, probe = std::move(probe)] { raw->poll_desktop(probe); });
        if (!poller) return fail("thread_failed", poller.error().text());
        self->m_desktop_thread = std::move(*poller);
    }
    auto thread = NamedThread::spawn("kvm-inject", [raw, a = std::make_shared<InjectStart>(std::move(args))]() mutable {
        raw->run(std::move(*a));
    });
    if (!thread) return fail("thread_failed", thread.error().text());
    self->m_thread = std::move(*thread);
    return self;
}

InjectThread::~InjectThread() {
    {
        std::lock_guard lock(m_mutex);
        queue_cut(InjectStop{});
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard lock(m_desktop_mutex);
        m_desktop_stop = true;
    }
    m_desktop_wake.notify_one();
    if (m_desktop_thread.joinable()) m_desktop_thread.join();
}

void InjectThread::poll_desktop(const std::function<std::uint8_t()>& probe) {
    std::unique_lock lock(m_desktop_mutex);
    while (!m_desktop_stop) {
        lock.unlock();
        m_desktop.store(probe());
        lock.lock();
        m_desktop_wake.wait_for(lock, k_desktop_every, [this] { return m_desktop_stop; });
    }
}

namespace {
bool is_input(const InjectCmd& cmd) {
    return std::holds_alternative<InjectInput>(cmd) || std::holds_alternative<InjectFrameDone>(cmd) ||
           std::holds_alternative<InjectPingDone>(cmd);
}

bool is_frame_end(const InjectCmd& cmd) {
    return std::holds_alternative<InjectFrameDone>(cmd) || std::holds_alternative<InjectPingDone>(cmd);
}
}  // namespace

void InjectThread::queue_cut(InjectCmd cmd) {
    std::erase_if(m_queue, is_input);
    m_cuts.fetch_add(1);
    if (std::holds_alternative<InjectStop>(cmd)) m_stopping = true;
    m_queue.push_back(std::move(cmd));
}

bool InjectThread::send(InjectCmd cmd) {
    // Input is injected at its frame's end (InjectFrameDone): the thread wakes once a frame, not for
    // every message of it.
    const bool wake = !std::holds_alternative<InjectInput>(cmd);
    const bool frame_end = is_frame_end(cmd);
    bool queued = false;
    bool taken = false;  // the side that has the queue looks at it again before giving it back
    std::deque<InjectCmd> here;
    std::uint64_t cuts = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_overflow) return false;
        if (std::holds_alternative<InjectReset>(cmd) || std::holds_alternative<InjectStop>(cmd)) {
            queue_cut(std::move(cmd));
            queued = true;
        } else if (m_queue.size() >= k_inject_queue_limit) {
            m_overflow = true;
        } else {
            m_queue.push_back(std::move(cmd));
            queued = true;
        }
        taken = m_taken;
        // The thread waits with nothing else to do: this frame is injected here, now.
        if (queued && frame_end && !m_taken && !m_stopping && std::all_of(m_queue.begin(), m_queue.end(), is_input)) {
            m_taken = true;
            here.swap(m_queue);
            cuts = m_cuts.load();
        }
    }
    if (!here.empty()) {
        inject_here(std::move(here), cuts);
        return true;
    }
    if ((wake || !queued) && !taken) m_wake.notify_one();
    return queued;
}

bool InjectThread::take(InjectState& state, std::deque<InjectCmd>& commands, std::uint64_t cuts) {
    for (InjectCmd& cmd : commands) {
        // A Reset or Stop queued meanwhile: the rest of this input is of a peer that has gone.
        if (is_input(cmd) && m_cuts.load() != cuts) continue;
        bool stop = false;
        std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, InjectInput>) {
                    state.add(std::move(c.msg));
                } else if constexpr (std::is_same_v<T, InjectFrameDone> || std::is_same_v<T, InjectPingDone>) {
                    state.frame_done(InjectClock::now());
                } else if constexpr (std::is_same_v<T, InjectReset>) {
                    state.reset();
                } else if constexpr (std::is_same_v<T, InjectMonitors>) {
                    state.set_monitors(std::move(c.monitors));
                } else {
                    stop = true;
                }
            },
            cmd);
        if (stop) return true;
    }
    return false;
}

void InjectThread::inject_here(std::deque<InjectCmd> commands, std::uint64_t cuts) {
    (void)take(*m_state, commands, cuts);
    m_state->periodic(InjectClock::now(), *m_desktop_probe);
    std::lock_guard lock(m_mutex);
    m_taken = false;
    // Under the lock: once the thread may go on, it may also end and this object go.
    if (m_thread_waits || !m_queue.empty() || m_overflow) m_wake.notify_one();
}

void InjectThread::run(InjectStart args) {
    (void)prefer_current_thread();
    InjectState state(args.session_id, std::move(args.monitors), *args.injector, args.hooks, InjectClock::now());
    const std::function<std::uint8_t()> probe = args.desktop_state;
    {
        std::lock_guard lock(m_mutex);
        m_state = &state;
        m_desktop_probe = &probe;
        m_taken = false;
    }
    while (true) {
        std::deque<InjectCmd> commands;
        bool overflow = false;
        std::uint64_t cuts = 0;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, k_inject_wait, [this] { return (!m_queue.empty() || m_overflow) && !m_taken; });
            // A sender injects a frame: the queue comes back when it is done.
            m_thread_waits = true;
            m_wake.wait(lock, [this] { return !m_taken; });
            m_thread_waits = false;
            m_taken = true;
            commands.swap(m_queue);
            overflow = m_overflow;
            cuts = m_cuts.load();
        }
        if (!commands.empty()) hop_trace::mark_thread_wake("inject_take");
        bool stop = take(state, commands, cuts);
        if (overflow && !stop) {
            state.release_all();
            if (args.hooks.end_control) args.hooks.end_control("rate_limited");
            stop = true;
        }
        if (stop) break;
        state.periodic(InjectClock::now(), probe);
        std::lock_guard lock(m_mutex);
        m_taken = false;
    }
    // The queue stays taken: no sender reaches the state from here on.
    state.finish();
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_queue.clear();
        m_state = nullptr;
        m_desktop_probe = nullptr;
    }
    // The injector ends here too, on its own thread, releasing anything it still holds.
    args.injector.reset();
}

}  // namespace velorn::core::kvm::inject
