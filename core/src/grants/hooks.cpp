#include "core/src/grants/hooks.hpp"

#include "core/src/base/listener_list.hpp"

namespace velorn::core::grants {
namespace {

ListenerList<GrantsSender>& senders() {
    static ListenerList<GrantsSender> list;
    return list;
}

ListenerList<GrantsChangeListener>& listeners() {
    static ListenerList<GrantsChangeListener> list;
    return list;
}

}  // namespace

ListenerHandle add_grants_sender(std::shared_ptr<const GrantsSender> sender) {
    return senders().add(std::move(sender));
}

std::vector<std::shared_ptr<const GrantsSender>> grants_senders() { return senders().copy(); }

ListenerHandle add_grants_change_listener(std::shared_ptr<const GrantsChangeListener> listener) {
    return listeners().add(std::move(listener));
}

std::vector<std::shared_ptr<const GrantsChangeListener>> grants_change_listeners() { return listeners().copy(); }

}  // namespace velorn::core::grants
