#pragma once
// Whether this device takes a file offer from a peer: only while it grants that peer Files, under the
// key the peer's session proved, as the grant stands when the offer comes. Every incoming offer asks,
// whichever side opened the channel it came on: a peer that sends an offer back on a channel this
// device opened never met the check a channel's opening makes.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::chan::files {

// None takes the offer; else the reason it is refused with: "not_granted" (no grant of Files, or no
// key proved, or no session known) or "key_changed" (the grant names another key).
std::optional<std::string> offer_refusal(std::int64_t device_id, const session::LinkHandle* link);

// After every change of the grants, the sets a peer has under way here end when its offer would now be
// refused (`files_end_refused_sets`): a grant taken back stops the files it was taking, not only the
// next offer. Installed once per process.
void files_install_grant_watch();

}  // namespace velorn::core::link::chan::files
