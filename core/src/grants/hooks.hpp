#pragma once
// Who hears about grants: the senders of the grants message (link sessions, KVM) and the listeners
// called after every grants change (KVM, tunnels, consent). Each stays while the handle its adding
// gave lives (or for good once kept); callers copy the lists under their lock and call with no lock
// held.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/src/base/listener_list.hpp"

namespace velorn::core::grants {

// Delivers the encoded grants message to a peer; answers whether it did.
using GrantsSender = std::function<bool(std::int64_t device_id, std::span<const std::uint8_t> message)>;
// Called with the device whose grants changed; 0 means every device may have changed.
using GrantsChangeListener = std::function<void(std::int64_t device_id)>;

ListenerHandle add_grants_sender(std::shared_ptr<const GrantsSender> sender);
std::vector<std::shared_ptr<const GrantsSender>> grants_senders();

ListenerHandle add_grants_change_listener(std::shared_ptr<const GrantsChangeListener> listener);
std::vector<std::shared_ptr<const GrantsChangeListener>> grants_change_listeners();

}  // namespace velorn::core::grants
