#pragma once
// The ledger of open channels that passed the consent gate, and the pause after an emergency stop
// during which new channels are refused. One of each per process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::consent {

struct ConsentEntry {
    session::PeerRecord peer;
    std::uint64_t id = 0;     // 1 for the first entry of the process, then the next integer
    std::uint64_t since = 0;  // Unix milliseconds
    audit::ConsentScope scope = audit::ConsentScope::Input;
    std::uint8_t kind = 0;
    std::uint8_t channel = 0;  // the channel's id on its link
    // The session the channel is on: a close goes there, never to a newer session of the device.
    std::weak_ptr<session::LinkHandle> link;
};

// Adds an entry with the next id and calls the change listener; answers the id. None while consent
// is paused: nothing is added and the channel is to be refused.
std::optional<std::uint64_t> consent_add(session::PeerRecord peer, audit::ConsentScope scope, std::uint8_t kind,
                                         std::uint8_t channel, std::weak_ptr<session::LinkHandle> link);
// A copy of every entry in the order they were added.
std::vector<ConsentEntry> consent_list();
// The removed entry, or none when it was gone; calls the change listener after a removal.
std::optional<ConsentEntry> consent_remove(std::uint64_t id);

using ConsentListener = std::function<void()>;
void consent_set_listener(std::shared_ptr<const ConsentListener> listener);
void consent_notify_listener();

// Refuses new channels until now plus the duration; replaces any earlier pause, a later one too.
void consent_pause_until(std::int64_t seconds, std::int64_t nanoseconds);
// Pauses as consent_pause_until and copies every entry, in one step with consent_add: a channel is
// either in the copy or its add is refused.
std::vector<ConsentEntry> consent_pause_and_list(std::int64_t seconds, std::int64_t nanoseconds);
bool consent_is_paused();

}  // namespace velorn::core::link::consent
