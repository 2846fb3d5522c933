#pragma once
// The service's yes to channels of one feature on one session, kept for a while: the channels a
// feature opens together (a view's screen and cursor), and a view restarted on the same session, ask
// the service once, not once each, so they do not spend the client's request budget.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/grants/feature.hpp"

namespace velorn::core::link::session {

class ServerApprovals {
  public:
    // How long a yes stands for later channels of the same feature (and port) on the session.
    static constexpr std::chrono::seconds k_hold{60};

    // Whether the service said yes to the feature (and port) within the hold before `now`.
    bool fresh(grants::GrantFeature feature, std::optional<std::uint16_t> port,
               std::chrono::steady_clock::time_point now) const;
    void note(grants::GrantFeature feature, std::optional<std::uint16_t> port,
              std::chrono::steady_clock::time_point now);

  private:
    using Key = std::pair<grants::GrantFeature, std::optional<std::uint16_t>>;
    mutable std::mutex m_mutex;
    std::map<Key, std::chrono::steady_clock::time_point> m_allowed;
};

}  // namespace velorn::core::link::session
