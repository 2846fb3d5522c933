#pragma once
// Where the pointer goes when it leaves the screens of the peer this computer drives: back here at
// the point of this computer's border that adjoins the peer's (return to local), on into a third
// device that adjoins the peer there (multi-step crossing), or back into the peer where it left
// (bounce) while that crossing is refused or waits. The pure geometry is here; the steps are the
// controller's (crossing.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/kvm/ctl/edge_map.hpp"
#include "core/src/kvm/ctl/user_stops.hpp"
#include "core/src/kvm/input/input_msg.hpp"

namespace velorn::core::kvm::ctl {

// The exit point lies on side `side` of screen `r`, at most 2 pixels off it.
bool kvm_exit_on_side(const PixelRect& r, std::uint8_t side, kvm::input::Point p);

// The point of this computer's screens where the pointer comes back after leaving device `from` over
// `side` at `pos` (0..65,535 along that side of its screens' bounding box), through the edges of
// this computer's map that lead to `from` and enter it at that side; none without them.
std::optional<kvm::input::Point> kvm_return_point(const EdgeMap& map, std::int64_t from, std::uint8_t side,
                                                 std::uint16_t pos);

// The exits of an edge map as the peer is told them: its first 64 zones.
kvm::input::Exits kvm_exits_of(const EdgeMap& map);

// What the crossing steps remember between events.
struct CrossingMemory {
    std::optional<std::pair<std::int64_t, CtlTime>> hop_notice;  // the last "hop_wait": device, when
    std::optional<std::pair<std::string, std::vector<kvm::input::ExitRec>>> sent_exits;  // session, exits
};

inline constexpr auto k_hop_notice_gap = std::chrono::seconds(5);

}  // namespace velorn::core::kvm::ctl
