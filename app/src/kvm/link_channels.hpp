#pragma once
// Control sessions over a link session with the device: this computer opens the link's input channel
// to drive the peer (`kvm_link_open_hook`), and the acceptor of the input channels peers open here
// (`kvm_link_acceptor`): enabled and controllable, not busy, the grant pinning the key the link
// authenticated, the emergency watcher running; an accepted channel opens the controlled session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/src/kvm/session_roads.hpp"

namespace velorn::app::kvm {

// None without a usable link session with the device; else the channel's opening, answered with the
// link's `InputTransport` or the channel's error text ("cap:not_granted", "rejected:5", ...).
std::function<std::optional<core::ctx::Pending<core::kvm::session::LinkOpenResult>>(std::int64_t device)>
kvm_link_open_hook();

// The `link_renew` hook: when the device's link session is ending (or an open failed and none is
// left), waits for it to go, asks for a new one and waits until it is usable (15 s in all); false at
// once while the session is well.
std::function<core::ctx::Pending<bool>(std::int64_t device, bool open_failed)> kvm_link_renew_hook();

// Opens or reuses the link session with the device in the background (the `link_warmup` hook): a
// later connect finds it; either outcome is only logged.
void kvm_link_warmup(std::int64_t device);

// The current transport path code of the live link session with the device; none without one or
// while its path is not known.
std::optional<std::uint8_t> kvm_link_path(std::int64_t device);

std::shared_ptr<link::chan::input::InputAcceptor> kvm_link_acceptor(SessionRoads roads);

}  // namespace velorn::app::kvm
