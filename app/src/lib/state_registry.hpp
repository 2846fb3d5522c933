#pragma once
// Managed states: one shared object per feature, found by its type. The first object registered for a
// type stays; a later one is dropped. Commands and tasks fetch states from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace velorn::app::lib {

// The readable name of a type, for messages ("velorn::app::pathguard::PathGuard").
std::string type_name(const std::type_index& type);

class StateRegistry {
  public:
    // Returns whether `state` was kept.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(m_mutex);
        return m_states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
    }

    // The registered state, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    bool has() const {
        return get<T>() != nullptr;
    }

  private:
    mutable std::mutex m_mutex;  // guards m_states
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace velorn::app::lib
