#pragma once
// The link's input channel as a control session's road: the relay task runs over it in plain mode
// (the link encrypts already), closes it with code 0 at the end, and reads the end reason from its
// close state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/src/link/chan/input/input_link.hpp"
#include "core/src/base/error.hpp"
#include "core/src/kvm/relay/task.hpp"

namespace velorn::app::kvm {

// The end reason a link input channel's close state gives ("link_closed", "user_stopped", "busy",
// "peer_stopped") and that state in text form for the log.
std::pair<std::string, std::string> kvm_link_close_reason(const std::optional<core::link::session::CloseCause>& cause);

// Ends an input channel a peer opened here whose controlled session could not open, telling the peer
// through the channel's link. This computer cannot produce input ("input_refused") is a refusal (code
// 5), which the peer reads as "busy", as a peer of the service road learns it; any other failure
// closes it as a plain end (0).
void kvm_link_close_unopened(const std::shared_ptr<link::chan::input::InputLinkState>& state, const Error& why);

core::kvm::relay::LinkRoad kvm_link_road(std::shared_ptr<link::chan::input::InputTransport> transport);

}  // namespace velorn::app::kvm
