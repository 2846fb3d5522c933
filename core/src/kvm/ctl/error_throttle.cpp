#include "core/src/kvm/ctl/error_throttle.hpp"

#include <iterator>

namespace velorn::core::kvm::ctl {

bool ErrorThrottle::admit(const std::string& code, std::chrono::steady_clock::time_point now) {
    if (code == "target_blocked") return false;
    std::erase_if(m_last, [&](const auto& entry) {
        return entry.second <= now && now - entry.second >= std::chrono::seconds(60);
    });
    if (m_last.contains(code)) return false;
    m_last[code] = now;
    return true;
}

}  // namespace velorn::core::kvm::ctl
