// This computer's outgoing control towards each device, as the admission of a peer's request weighs
// it and as other threads read it from the shared state.

#include <algorithm>
#include <set>

#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {

std::uint8_t KvmController::request_conflict(std::int64_t device) const {
    std::uint8_t conflict = 0;
    for (const auto& [id, s] : m_sessions) {
        if (s.controlled || s.device_id != device) continue;
        conflict = std::max<std::uint8_t>(conflict, (s.established || s.state == 3 || s.state == 4) ? 2 : 1);
    }
    if (conflict == 0 && m_switch.requests.fresh(device, now())) conflict = 1;
    return conflict;
}

bool KvmController::link_states_rebuild() const {
    std::set<std::int64_t> candidates = m_switch.requests.devices();
    for (const auto& [id, s] : m_sessions) {
        if (!s.controlled) candidates.insert(s.device_id);
    }
    std::map<std::int64_t, std::uint8_t> states;
    for (const std::int64_t device : candidates) {
        if (const std::uint8_t state = request_conflict(device)) states.emplace(device, state);
    }
    std::lock_guard lock(m_shared->link_states_mutex);
    if (m_shared->link_states == states) return false;
    m_shared->link_states = std::move(states);
    return true;
}

}  // namespace velorn::core::kvm::ctl
