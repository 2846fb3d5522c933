#pragma once
// What keeps the consent ledger in step with the grants: closing channels whose grant was withdrawn,
// recording channel requests the service relayed but the local grants do not cover, and the start-up
// step that installs both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::consent {

// None while the device's grant still covers a channel of `kind` on `link` (the channel's session;
// null when gone); else the close code: 10 the feature is no longer granted, 11 the grant is pinned to
// another key than the one that session was opened with (a re-pin).
std::optional<std::uint8_t> consent_withdrawn_code(std::int64_t device_id, std::uint8_t kind,
                                                   const session::LinkHandle* link);
// Closes one channel with `code` on the session it is on, while that session lives.
void consent_close_withdrawn(const std::weak_ptr<session::LinkHandle>& link, std::uint8_t channel,
                             std::uint8_t code);
// The "stop" audit record of channels closed for a withdrawn grant.
void consent_audit_withdrawal();

// Closes and forgets the open channels of the device (0: every device) that its grant no longer
// covers (code 10, or 11 after a re-pin); one "stop" audit record when any was. Answers how many.
std::size_t consent_revoke_ungranted(std::int64_t device_id);

// Closes and forgets every open channel of the device (the user forgot it), each on its own session
// with code 10, whatever its grant, as a withdrawn grant's are; one "stop" audit record when any was.
// Answers how many.
std::size_t consent_end_device(std::int64_t device_id);

// Handler of the hub event "LinkChannelRequest".
void consent_on_channel_request(const session::HubIn& message);

// The ledger's change listener starts the link indicator; grants changes revoke. Once per process.
void consent_install_handler();

}  // namespace velorn::core::link::consent
