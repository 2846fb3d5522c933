#pragma once
// The marker that remembers the user's storage is full (an upload refused with 507 or
// "quota_exceeded"). While it is set the loop asks the service about the storage at most every 300 s,
// and drops the marker when the numbers change. Own lock; never taken while the sync record is locked.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/src/base/clock.hpp"

namespace velorn::core::sync {

inline constexpr std::chrono::seconds k_quota_recheck{300};

class QuotaMarker {
public:
    struct Snapshot {
        std::optional<std::int64_t> used_bytes;
        std::optional<std::int64_t> total_bytes;
        std::chrono::steady_clock::time_point checked_at;
    };

    explicit QuotaMarker(const Clock& clock) : m_clock(clock) {}

    bool active() const;
    // Sets the marker when absent, with no numbers and a check time 300 s back so the next cycle
    // checks at once; a marker already set is left as it is.
    void mark();
    void clear();
    std::optional<Snapshot> snapshot() const;
    // Whether a check is due (set, and at least 300 s since the last check).
    bool check_due() const;

    // Takes the answer of a storage check (a number that could not be read is none). Always moves the
    // check time to now. Returns true when the numbers differ from those stored first, which removes
    // the marker.
    bool apply_check(std::optional<std::int64_t> used_bytes, std::optional<std::int64_t> total_bytes);

private:
    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::optional<Snapshot> m_marker;
};

}  // namespace velorn::core::sync
