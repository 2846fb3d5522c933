#include "core/src/link/session/server_approvals.hpp"

namespace velorn::core::link::session {

bool ServerApprovals::fresh(grants::GrantFeature feature, std::optional<std::uint16_t> port,
                            std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    auto it = m_allowed.find(Key{feature, port});
    // A yes noted later than now (a clock that went back) counts as stale.
    return it != m_allowed.end() && it->second <= now && now - it->second < k_hold;
}

void ServerApprovals::note(grants::GrantFeature feature, std::optional<std::uint16_t> port,
                           std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_allowed[Key{feature, port}] = now;
}

}  // namespace velorn::core::link::session
