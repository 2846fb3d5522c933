#pragma once
// This computer's monitors as the controller compares them: one record per monitor (id, rectangle,
// scale in whole percent), sorted, so that a list that only changed its order is the same list.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "core/src/kvm/session/screens.hpp"
#include "core/src/kvm/ctl/layout.hpp"

namespace velorn::core::kvm::ctl {

struct MonitorKey {
    std::string id;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    std::int32_t scale_pct = 100;
    auto operator<=>(const MonitorKey&) const = default;
};

// Sorted by id (byte order), then x, y, w, h and scale percent.
std::vector<MonitorKey> kvm_monitors_normalize(const std::vector<kvm::session::ScreenDto>& monitors);

// The monitors as the edge map places this computer's screens, in list order, those without an
// area left out.
std::vector<DeviceScreen> kvm_screens_from_monitors(const std::vector<kvm::session::ScreenDto>& monitors);

}  // namespace velorn::core::kvm::ctl
