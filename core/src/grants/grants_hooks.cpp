#include "core/src/grants/grants_hooks.hpp"

#include <mutex>

namespace velorn::core::grants {
namespace {

template <class T>
struct Hooks {
    std::mutex mutex;
    std::vector<std::shared_ptr<const T>> list;
};

Hooks<GrantsSender>& senders() {
    static Hooks<GrantsSender> h;
    return h;
}

Hooks<GrantsChangeListener>& listeners() {
    static Hooks<GrantsChangeListener> h;
    return h;
}

}  // namespace

void add_grants_sender(std::shared_ptr<const GrantsSender> sender) {
    std::lock_guard lock(senders().mutex);
    senders().list.push_back(std::move(sender));
}

std::vector<std::shared_ptr<const GrantsSender>> grants_senders() {
    std::lock_guard lock(senders().mutex);
    return senders().list;
}

void add_grants_change_listener(std::shared_ptr<const GrantsChangeListener> listener) {
    std::lock_guard lock(listeners().mutex);
    listeners().list.push_back(std::move(listener));
}

std::vector<std::shared_ptr<const GrantsChangeListener>> grants_change_listeners() {
    std::lock_guard lock(listeners().mutex);
    return listeners().list;
}

}  // namespace velorn::core::grants
