#pragma once
// A value that arrives later: the join handle of a spawned task or job, and the answer of a question
// to the user. Waited on by blocking (threads outside the runtime) or by callback; ctx/spawn.hpp adds
// co_await. A producer dropped without an answer completes it as cancelled.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velorn::core::ctx {

struct JoinError {
    enum class Kind { Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string what;
};

template <class T>
using Joined = std::expected<T, JoinError>;

namespace detail {
template <class T>
struct PendingState {
    // A waiter either looks at the value or takes one of its own (moved when it can be, see complete).
    struct Waiter {
        std::function<void(const Joined<T>&)> see;
        std::function<void(Joined<T>&&)> take;
    };

    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Joined<T>> value;
    std::vector<Waiter> waiters;

    // `last_holder`: the completing side holds the only reference, so no handle can read the value
    // later; a single waiter that takes then gets it moved, not copied.
    void complete(Joined<T> v, bool last_holder = false) {
        std::vector<Waiter> run;
        {
            std::lock_guard lock(mutex);
            if (value) return;
            value.emplace(std::move(v));
            run.swap(waiters);
        }
        ready.notify_all();
        if (last_holder && run.size() == 1 && run.front().take) return run.front().take(std::move(*value));
        for (auto& w : run) {  // value is never written again
            if (w.take) {
                w.take(Joined<T>(*value));
            } else {
                w.see(*value);
            }
        }
    }
};
}  // namespace detail

template <class T>
class Pending;

// The producing side. Exactly one answer wins; dropping it unanswered cancels.
template <class T>
class Completer {
public:
    Completer() : m_state(std::make_shared<detail::PendingState<T>>()) {}
    Completer(Completer&&) noexcept = default;
    Completer& operator=(Completer&&) noexcept = default;
    Completer(const Completer&) = delete;
    ~Completer() {
        if (m_state) m_state->complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, "cancelled"}));
    }

    template <class... A>
    void set(A&&... v) {
        if (auto s = std::exchange(m_state, nullptr)) {
            // No handle left (only waiters that hold none): no one can read the value after them.
            const bool last = s.use_count() == 1;
            s->complete(Joined<T>(std::in_place, std::forward<A>(v)...), last);
        }
    }
    void fail(JoinError e) {
        if (auto s = std::exchange(m_state, nullptr)) s->complete(std::unexpected(std::move(e)));
    }
    Pending<T> pending() const { return Pending<T>(m_state); }

private:
    std::shared_ptr<detail::PendingState<T>> m_state;
};

// The waiting side; copies share one value.
template <class T>
class Pending {
public:
    Pending() = default;
    explicit Pending(std::shared_ptr<detail::PendingState<T>> s) : m_state(std::move(s)) {}

    // An already completed value.
    template <class... A>
    static Pending ready(A&&... v) {
        Completer<T> c;
        auto p = c.pending();
        c.set(std::forward<A>(v)...);
        return p;
    }

    bool valid() const { return m_state != nullptr; }
    bool is_ready() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value.has_value();
    }

    // Blocks the calling thread. Never call on a runtime worker or the GTK thread.
    Joined<T> join() const {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return m_state->value.has_value(); });
        return *m_state->value;
    }

    // As join, for at most `limit`: whether the value is there.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock lock(m_state->mutex);
        return m_state->ready.wait_for(lock, limit, [&] { return m_state->value.has_value(); });
    }

    // Runs `f` with the value: at once on this thread if it is there, else on the completing thread.
    void on_ready(std::function<void(const Joined<T>&)> f) const {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->value) {
                m_state->waiters.push_back({std::move(f), nullptr});
                return;
            }
        }
        f(*m_state->value);
    }

    // The same with a value of its own: moved out when nothing else can read it any more (this handle
    // is the last one, or none is left when it comes), else a copy. Leaves this handle empty.
    void on_ready_take(std::function<void(Joined<T>&&)> f) && {
        auto s = std::move(m_state);
        {
            std::lock_guard lock(s->mutex);
            if (!s->value) {
                s->waiters.push_back({nullptr, std::move(f)});
                return;
            }
        }
        if (s.use_count() == 1) return f(std::move(*s->value));
        f(Joined<T>(*s->value));
    }

private:
    std::shared_ptr<detail::PendingState<T>> m_state;
};

}  // namespace velorn::core::ctx
