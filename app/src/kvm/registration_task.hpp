#pragma once
// The registration as the controller starts it: the running application's client and key, the
// settings' switches, and the input side's screens, desktop bounds and layout load. The controller
// turns the outcome into its own events (layout loaded, registration done).

#include <memory>
#include <optional>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/kvm/session/registration.hpp"

namespace velorn::app::kvm {

// Runs one registration on the core runtime; none, and nothing started, before sign-in or before the
// identity key is loaded (asking for it loads it in the background).
std::optional<core::ctx::Pending<core::kvm::session::RegistrationOutcome>> kvm_registration_start(
    std::shared_ptr<KvmShared> kvm);

// The environment that run uses (tests replace its client and key).
core::kvm::session::RegistrationEnv kvm_registration_env_of(const std::shared_ptr<KvmShared>& kvm);

}  // namespace velorn::app::kvm
