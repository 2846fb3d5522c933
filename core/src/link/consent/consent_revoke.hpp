#pragma once
// What keeps the consent ledger in step with the grants: closing channels whose grant was withdrawn,
// recording channel requests the service relayed but the local grants do not cover, and the start-up
// step that installs both.

#include <cstddef>
#include <cstdint>

#include "core/src/link/session/hub_events.hpp"

namespace velorn::core::link::consent {

// Whether the device's grant still covers a channel of `kind`.
bool consent_still_granted(std::int64_t device_id, std::uint8_t kind);
// Closes (code 10) one channel of the device's live session, when there is one.
void consent_close_withdrawn(std::int64_t device_id, std::uint8_t channel);
// The "stop" audit record of channels closed for a withdrawn grant.
void consent_audit_withdrawal();

// Closes (code 10) and forgets the open channels of the device (0: every device) whose feature is no
// longer granted; one "stop" audit record when any was. Answers how many.
std::size_t consent_revoke_ungranted(std::int64_t device_id);

// Handler of the hub event "LinkChannelRequest".
void consent_on_channel_request(const session::HubIn& message);

// The ledger's change listener starts the link indicator; grants changes revoke. Once per process.
void consent_install_handler();

}  // namespace velorn::core::link::consent
