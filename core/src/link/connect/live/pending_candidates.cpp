#include "core/src/link/connect/live/pending_candidates.hpp"

#include <utility>

namespace velorn::core::link::connect {

PendingCandidates::Kept PendingCandidates::push(rtc::IceCandidate c) {
    const std::size_t n = c.candidate.size() + c.sdp_mid.size();
    std::lock_guard lock(m_mutex);
    if (m_list.size() >= k_pending_candidates_max || m_bytes + n > k_pending_candidate_bytes_max) {
        return std::exchange(m_dropped, true) ? Kept::dropped : Kept::first_dropped;
    }
    m_bytes += n;
    m_list.push_back(std::move(c));
    return Kept::yes;
}

std::vector<rtc::IceCandidate> PendingCandidates::take() {
    std::lock_guard lock(m_mutex);
    m_bytes = 0;
    return std::exchange(m_list, {});
}

std::size_t PendingCandidates::size() const {
    std::lock_guard lock(m_mutex);
    return m_list.size();
}

std::size_t PendingCandidates::bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

}  // namespace velorn::core::link::connect
