#pragma once
// The rows of the KVM device list: the service's device entries read defensively (an entry without an
// integer deviceId is left out; caps and screens of the wrong form fall back whole to their defaults)
// with what only this device can judge (this device, pinned and changed keys, the input grant, the
// key's verification code).

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/peer_keys.hpp"

namespace velorn::core::kvm::session {

struct DeviceRowJudge {
    std::int64_t self_id = 0;
    // The pin check of a peer's decoded key (may pin or re-pin).
    std::function<KeyState(std::int64_t device_id, const std::string& name, const ctx::Key32& key)> pin_check;
    // Whether the peer granted this device the input feature.
    std::function<bool(std::int64_t device_id)> input_granted;
};

// One reply row as JSON text, or nothing when the entry is left out.
std::optional<std::string> kvm_device_row(const nlohmann::json& entry, const DeviceRowJudge& judge);

}  // namespace velorn::core::kvm::session
