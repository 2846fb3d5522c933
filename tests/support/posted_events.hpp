#pragma once
// Events a component posts from its own threads, kept in order for a test to look through by kind.

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace velorn::test {

template <class Event>
struct PostedEvents {
    std::mutex mutex;
    std::vector<Event> events;

    void push(Event e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // A sink that keeps every event and takes each.
    auto post() {
        return [this](Event e) {
            push(std::move(e));
            return true;
        };
    }
    template <class T>
    std::vector<T> of() {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& e : events)
            if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
        return out;
    }
};

}  // namespace velorn::test
