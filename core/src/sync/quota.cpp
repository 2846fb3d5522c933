#include "core/src/sync/quota.hpp"

namespace velorn::core::sync {

bool QuotaMarker::active() const {
    std::lock_guard lock(m_mutex);
    return m_marker.has_value();
}

void QuotaMarker::mark() {
    std::lock_guard lock(m_mutex);
    if (m_marker) return;
    m_marker = Snapshot{std::nullopt, std::nullopt, m_clock.now() - k_quota_recheck};
}

void QuotaMarker::clear() {
    std::lock_guard lock(m_mutex);
    m_marker.reset();
}

std::optional<QuotaMarker::Snapshot> QuotaMarker::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_marker;
}

bool QuotaMarker::check_due() const {
    std::lock_guard lock(m_mutex);
    return m_marker && m_clock.now() - m_marker->checked_at >= k_quota_recheck;
}

bool QuotaMarker::apply_check(std::optional<std::int64_t> used_bytes, std::optional<std::int64_t> total_bytes) {
    std::lock_guard lock(m_mutex);
    if (!m_marker) return false;
    m_marker->checked_at = m_clock.now();
    if (!used_bytes && !total_bytes) return false;
    if (!m_marker->used_bytes && !m_marker->total_bytes) {
        m_marker->used_bytes = used_bytes;
        m_marker->total_bytes = total_bytes;
        return false;
    }
    if (m_marker->used_bytes == used_bytes && m_marker->total_bytes == total_bytes) return false;
    m_marker.reset();
    return true;
}

}  // namespace velorn::core::sync
