#include "core/src/link/rtc/link_path.hpp"

#include <algorithm>

namespace velorn::core::link::rtc {

PathHolder make_path_holder() { return std::make_shared<std::atomic<std::uint8_t>>(k_path_unset); }

LinkPath path_from_holder(const PathHolder& holder) {
    return static_cast<LinkPath>(std::min<std::uint8_t>(holder->load(), 5));
}

std::string_view link_path_name(LinkPath path) {
    switch (path) {
        case LinkPath::Host:
            return "Host";
        case LinkPath::Srflx:
            return "Srflx";
        case LinkPath::Relay:
            return "Relay";
        case LinkPath::Ws:
            return "Ws";
        case LinkPath::Bulk:
            return "Bulk";
        case LinkPath::LanDirect:
            return "LanDirect";
    }
    return "LanDirect";
}

std::string link_path_debug(std::optional<LinkPath> path) {
    if (!path) return "None";
    return "Some(" + std::string(link_path_name(*path)) + ")";
}

}  // namespace velorn::core::link::rtc
