#pragma once
// What a share is started with: its code, the checked target and how its viewers connect.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/link/rtc/types.hpp"

namespace velorn::core::share {

inline constexpr unsigned k_max_viewers_cap = 5;

struct ShareSettings {
    std::string code;
    std::string scheme;
    std::string host;
    std::string address;  // the checked address forwards connect to
    std::uint16_t port = 0;
    std::string kind;  // "http", "tcp" or "udp"
    std::vector<link::rtc::IceServer> ice_servers;
    unsigned max_viewers = 1;  // 0 is taken as 1, anything above k_max_viewers_cap as the cap
    bool relay_only = false;
};

}  // namespace velorn::core::share
