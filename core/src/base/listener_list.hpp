#pragma once
// A process-wide list of shared callbacks: added under its lock, handed out as a copy so that callers
// call them with no lock held. Adding gives a handle: the listener stays in the list while its handle
// lives (a listener pointing at something shorter-lived goes with it); `keep` makes it permanent.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velorn {

// The registration of one listener. Dropping it (or `reset`) takes the listener out: calls that
// start afterwards no longer reach it.
class [[nodiscard]] ListenerHandle {
  public:
    ListenerHandle() = default;
    explicit ListenerHandle(std::function<void()> remove) : m_remove(std::move(remove)) {}
    ListenerHandle(ListenerHandle&& o) noexcept : m_remove(std::exchange(o.m_remove, nullptr)) {}
    ListenerHandle& operator=(ListenerHandle&& o) noexcept {
        if (this != &o) {
            reset();
            m_remove = std::exchange(o.m_remove, nullptr);
        }
        return *this;
    }
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;
    ~ListenerHandle() { reset(); }

    void reset() {
        if (auto remove = std::exchange(m_remove, nullptr)) remove();
    }
    // The listener stays for the life of the process.
    void keep() { m_remove = nullptr; }

  private:
    std::function<void()> m_remove;
};

template <class Listener>
class ListenerList {
  public:
    ListenerHandle add(std::shared_ptr<const Listener> listener) {
        if (!listener) return {};
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_state->mutex);
            id = m_state->next++;
            m_state->entries.emplace_back(id, std::move(listener));
        }
        std::weak_ptr<State> weak = m_state;
        return ListenerHandle([weak, id] {
            auto state = weak.lock();
            if (!state) return;
            std::shared_ptr<const Listener> gone;  // released after the lock
            std::lock_guard lock(state->mutex);
            for (auto it = state->entries.begin(); it != state->entries.end(); ++it) {
                if (it->first != id) continue;
                gone = std::move(it->second);
                state->entries.erase(it);
                break;
            }
        });
    }
    std::vector<std::shared_ptr<const Listener>> copy() const {
        std::lock_guard lock(m_state->mutex);
        std::vector<std::shared_ptr<const Listener>> out;
        out.reserve(m_state->entries.size());
        for (const auto& [id, listener] : m_state->entries) out.push_back(listener);
        return out;
    }

  private:
    struct State {
        std::mutex mutex;
        std::uint64_t next = 0;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>> entries;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace velorn
