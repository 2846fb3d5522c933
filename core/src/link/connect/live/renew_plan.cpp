#include "core/src/link/connect/live/renew_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace velorn::core::link::connect {

bool RenewPlan::due(std::optional<std::int64_t> expiry, std::int64_t now) const {
    if (m_not_before && now < *m_not_before) return false;
    return !m_stopped && expiry && *expiry - now <= m_threshold;
}

std::int64_t RenewPlan::settle(const api::LinkApiResult<std::optional<std::string>>& answer, std::int64_t now) {
    m_not_before = now + k_renew_min_gap_secs;
    std::int64_t next = now + k_renew_failed_secs;
    if (answer) {
        next = now + k_renew_default_secs;
        if (*answer)
            if (auto at = rfc3339_seconds(**answer)) next = *at > now ? *at : now + k_renew_failed_secs;
    } else if (answer.error().code == "not_found" || answer.error().code == "bad_session") {
        m_stopped = true;  // the service no longer knows the session: no renewal can succeed
    }
    m_threshold = std::min(k_renew_window_secs, std::max<std::int64_t>(next - now, 0) / 2);
    return next;
}

std::optional<std::int64_t> rfc3339_seconds(const std::string& text) {
    std::tm tm{};
    int off_h = 0, off_m = 0;
    const char* p = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!p) return std::nullopt;
    if (*p == '.')
        while (*++p >= '0' && *p <= '9') {
        }
    int sign = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        sign = *p == '+' ? 1 : -1;
        if (std::sscanf(p + 1, "%2d:%2d", &off_h, &off_m) != 2) return std::nullopt;
        p += 6;
    } else {
        return std::nullopt;
    }
    if (*p != '\0') return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm)) - sign * (off_h * 3600 + off_m * 60);
}

}  // namespace velorn::core::link::connect
