#pragma once
// At most one run within a spacing: a request after a quiet spacing runs at once; the requests within
// the spacing after a run make one more run, at its end, which sees the state the last of them saw.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velorn {

class SpacedRuns {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpacedRuns(std::chrono::milliseconds spacing) : m_spacing(spacing) {}

    // What a request made at `now` is to do: run at once, or have a run made after `run_after`
    // (then `deferred_run` at its start); neither while such a run is already due. A caller that
    // cannot defer (`can_defer` false) always runs at once.
    struct Turn {
        bool run_now = false;
        std::optional<std::chrono::milliseconds> run_after;
    };
    Turn request(Clock::time_point now, bool can_defer = true) {
        std::lock_guard lock(m_mutex);
        if (m_due) return {};
        if (!m_last || now - *m_last >= m_spacing || !can_defer) {
            m_last = now;
            return {.run_now = true};
        }
        m_due = true;
        return {.run_after = std::chrono::ceil<std::chrono::milliseconds>(*m_last + m_spacing - now)};
    }
    // The deferred run starts at `now`.
    void deferred_run(Clock::time_point now) {
        std::lock_guard lock(m_mutex);
        m_due = false;
        m_last = now;
    }

private:
    const std::chrono::milliseconds m_spacing;
    std::mutex m_mutex;
    std::optional<Clock::time_point> m_last;  // behind m_mutex
    bool m_due = false;                       // behind m_mutex
};

// `run(owner)` through `runs`: at once, or once at the spacing's end through `later`, if `owner` (held
// by `weak`) still lives then. `now` reads the owner's clock; without `later` every request runs at once.
template <class Owner, class Run>
void run_spaced(SpacedRuns& runs, Owner& owner, std::weak_ptr<Owner> weak,
                const std::function<SpacedRuns::Clock::time_point()>& now,
                const std::function<void(std::chrono::milliseconds, std::function<void()>)>& later, Run run) {
    const auto turn = runs.request(now(), static_cast<bool>(later));
    if (turn.run_now) {
        run(owner);
        return;
    }
    if (!turn.run_after) return;
    later(*turn.run_after, [weak = std::move(weak), &runs, now, run] {
        auto held = weak.lock();
        if (!held) return;
        runs.deferred_run(now());
        run(*held);
    });
}

}  // namespace velorn
