#pragma once
// Controller errors reach the front end at most once a minute per code.

#include <chrono>
#include <string>
#include <unordered_map>

namespace velorn::core::kvm::ctl {

class ErrorThrottle {
  public:
    // True (and the time kept) when the code may be emitted now: not "target_blocked", and not
    // emitted in the last 60 whole seconds. Older entries are purged first.
    bool admit(const std::string& code, std::chrono::steady_clock::time_point now);

  private:
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_last;
};

}  // namespace velorn::core::kvm::ctl
