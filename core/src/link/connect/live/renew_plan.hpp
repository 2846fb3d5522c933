#pragma once
// When a session renews itself at the service. A renewal is due once each time the expiry comes
// within the threshold: 30 minutes at first, and after each answer the smaller of 30 minutes and half
// of what the answer left, so a service that grants short lifetimes is asked halfway through each,
// not at every tick. Renewals are at least 30 s apart, however short the lifetime granted. An answer
// whose expiry has already come counts as a failed renewal. A session the service no longer knows is
// not renewed again.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/link/api/link_api_error.hpp"

namespace velorn::core::link::connect {

inline constexpr std::int64_t k_renew_window_secs = 1'799;       // less than 30 minutes left
inline constexpr std::int64_t k_renew_default_secs = 43'200;     // an answer without a usable expiry
inline constexpr std::int64_t k_renew_failed_secs = 900;         // after a failed renewal
inline constexpr std::int64_t k_renew_min_gap_secs = 30;         // between two renewals

class RenewPlan {
  public:
    // Whether to renew at `now` (Unix seconds) with the session's `expiry`.
    bool due(std::optional<std::int64_t> expiry, std::int64_t now) const;
    // The session's new expiry after the renewal's answer; arms the threshold for the next crossing.
    std::int64_t settle(const api::LinkApiResult<std::optional<std::string>>& answer, std::int64_t now);
    bool stopped() const { return m_stopped; }

  private:
    std::int64_t m_threshold = k_renew_window_secs;
    std::optional<std::int64_t> m_not_before;  // no renewal before this, after the last one
    bool m_stopped = false;
};

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)" in Unix seconds (fractions dropped).
std::optional<std::int64_t> rfc3339_seconds(const std::string& text);

}  // namespace velorn::core::link::connect
