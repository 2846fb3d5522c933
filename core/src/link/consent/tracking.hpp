#pragma once
// Puts the consent gate in front of the application's channel services: each tracked kind's service
// is wrapped so that every channel it accepts is entered in the consent ledger while it is open.

#include "core/src/link/session/link_context.hpp"

namespace velorn::core::link::consent {

// Wraps the services registered for kinds 1 to 12 except bulk, then installs the gate. Run once, after
// every channel service is registered; kinds registered later are not tracked.
void consent_attach_session(session::LinkContext& context);

}  // namespace velorn::core::link::consent
