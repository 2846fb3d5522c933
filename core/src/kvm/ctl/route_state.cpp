#include "core/src/kvm/ctl/route_state.hpp"

namespace velorn::core::kvm::ctl {

void route_reset(RouteState& route) {
    route.target.reset();
    route.dwell.reset();
    route.view.reset();
    route.view_last.reset();
    route.view_buttons = 0;
    for (auto& r : route.key_routes) {
        if (r == KeyRoute::remote) r = KeyRoute::swallowed;
    }
}

std::uint8_t route_mods(const RouteState& route) {
    std::uint8_t mods = 0;
    const auto down = [&](unsigned usage) { return route.keys_down.test(usage); };
    if (down(224) || down(228)) mods |= 1;
    if (down(226) || down(230)) mods |= 2;
    if (down(225) || down(229)) mods |= 4;
    if (down(227) || down(231)) mods |= 8;
    return mods;
}

std::uint8_t held_modifiers(const RouteState& route) {
    std::uint8_t mods = 0;
    for (unsigned usage = 0xE0; usage <= 0xE7; ++usage) {
        if (route.keys_down.test(usage)) mods |= static_cast<std::uint8_t>(1U << (usage & 7U));
    }
    return mods;
}

}  // namespace velorn::core::kvm::ctl
