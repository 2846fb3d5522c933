// The per-peer failure table.

#include "app/src/link/audio/peer_failures.hpp"

#include "core/src/link/caps_registry/reasons.hpp"

namespace velorn::app::link::audio {

namespace cr = core::link::caps_registry;

std::optional<std::string> audio_fail_text(const cr::Cap& cap) {
    if (const auto* p = std::get_if<cr::CapNeedsPermission>(&cap)) return p->fix.value;
    if (const auto* u = std::get_if<cr::CapUnsupported>(&cap)) return u->reason.code;
    return std::nullopt;
}

FailNote PeerFailureTable::note(std::int64_t device_id, const cr::Cap& cap) {
    if (!cr::cap_state_counts_as_failure(cap)) return FailNote::NotAFailure;
    std::optional<cr::Cap> before;
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_entries.try_emplace(device_id, cap);
        if (!inserted) {
            before = it->second;
            it->second = cap;
        }
    }
    if (!before) return FailNote::Changed;
    return audio_fail_text(*before) == audio_fail_text(cap) ? FailNote::Unchanged : FailNote::Changed;
}

std::optional<cr::Cap> PeerFailureTable::get(std::int64_t device_id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(device_id);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

bool PeerFailureTable::clear(std::optional<std::int64_t> device_id) {
    std::lock_guard lock(m_mutex);
    if (device_id) return m_entries.erase(*device_id) > 0;
    const bool any = !m_entries.empty();
    m_entries.clear();
    return any;
}

}  // namespace velorn::app::link::audio
