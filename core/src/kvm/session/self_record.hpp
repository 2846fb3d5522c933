#pragma once
// This device's entry in the service's KVM device registry (PUT /api/kvm/devices/self) has two
// writers: the KVM registration (key, sharing switches, screens) and the capability publisher (the
// link record). Each builds its body and sends it while holding one lock, and takes the other's
// latest members into it, so neither sends a body that drops what the other published.

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "core/src/ctx/async_wait.hpp"

namespace velorn::core::kvm::session {

// Held by a writer from building its body until its request has ended.
ctx::AsyncMutex& self_record_lock();

// The registration's members {"publicKey", "caps", "screens"} as last sent in this run; none before
// the first registration. Set under the lock before the registration's request goes out.
std::optional<nlohmann::ordered_json> self_record_kvm_part();
void self_record_set_kvm_part(const nlohmann::ordered_json& part);
// Forgets the registration's members (the account changed; tests).
void self_record_reset();

}  // namespace velorn::core::kvm::session
