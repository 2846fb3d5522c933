#include "core/src/kvm_inject/inject_thread.hpp"

#include <chrono>

#include "core/src/base/hop_trace.hpp"
#include "core/src/base/thread_priority.hpp"

namespace velorn::core::kvm_inject {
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
}  // namespace

void InjectThread::queue_cut(InjectCmd cmd) {
    std::erase_if(m_queue, is_input);
    m_cuts.fetch_add(1);
    m_queue.push_back(std::move(cmd));
}

bool InjectThread::send(InjectCmd cmd) {
    // Input is injected at its frame's end (InjectFrameDone): the thread wakes once a frame, not for
    // every message of it.
    const bool wake = !std::holds_alternative<InjectInput>(cmd);
    bool queued = false;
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
    }
    if (wake || !queued) m_wake.notify_one();
    return queued;
}

void InjectThread::run(InjectStart args) {
    (void)prefer_current_thread();
    InjectState state(args.session_id, std::move(args.monitors), *args.injector, args.hooks, InjectClock::now());
    while (true) {
        std::deque<InjectCmd> commands;
        bool overflow = false;
        std::uint64_t cuts = 0;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, k_inject_wait, [this] { return !m_queue.empty() || m_overflow; });
            commands.swap(m_queue);
            overflow = m_overflow;
            cuts = m_cuts.load();
        }
        if (!commands.empty()) hop_trace::mark_thread_wake("inject_take");
        bool stop = false;
        for (InjectCmd& cmd : commands) {
            if (stop) break;
            // A Reset or Stop queued meanwhile: the rest of this input is of a peer that has gone.
            if (is_input(cmd) && m_cuts.load() != cuts) continue;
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
        }
        if (overflow && !stop) {
            state.release_all();
            if (args.hooks.end_control) args.hooks.end_control("rate_limited");
            stop = true;
        }
        if (stop) break;
        state.periodic(InjectClock::now(), args.desktop_state);
    }
    state.finish();
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_queue.clear();
    }
    // The injector ends here too, on its own thread, releasing anything it still holds.
    args.injector.reset();
}

}  // namespace velorn::core::kvm_inject
