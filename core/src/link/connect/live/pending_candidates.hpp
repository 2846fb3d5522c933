#pragma once
// Remote candidates that came before the remote description, kept in arrival order until it is
// applied. Bounded in count and in bytes: a peer (or a hub) that sends thousands of candidates before
// its description cannot grow the session without end; what does not fit is dropped.

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::connect {

inline constexpr std::size_t k_pending_candidates_max = 256;
inline constexpr std::size_t k_pending_candidate_bytes_max = 256 * 1024;  // candidate lines and media ids

class PendingCandidates {
  public:
    enum class Kept { yes, dropped, first_dropped };

    // Appends the candidate, or drops it when the list is full; `first_dropped` for the list's first
    // drop (reported once), `dropped` for every later one.
    Kept push(rtc::IceCandidate c);
    // Everything kept, in arrival order; the list is empty afterwards (and takes candidates again).
    std::vector<rtc::IceCandidate> take();
    std::size_t size() const;
    std::size_t bytes() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<rtc::IceCandidate> m_list;
    std::size_t m_bytes = 0;
    bool m_dropped = false;
};

}  // namespace velorn::core::link::connect
