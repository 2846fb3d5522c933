// A push at an edge of this computer's screens: the crossing into the device the edge map names there.

#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {

void KvmController::on_edge_cross(const ev::EdgeCross& e) {
    std::shared_ptr<const EdgeMap> map;
    {
        std::lock_guard lock(m_shared->route.mutex);
        auto& route = m_shared->route.state;
        route.cross_posted = false;
        if (!route.edge_switch || (route.paused_until && now() < *route.paused_until)) return;
        map = route.edge_map;
    }
    if (!map) return;
    // Posted before a monitor change, the push still has to lie on that side of that screen.
    if (!map->local || e.local_screen >= map->local->screens.size() ||
        !kvm_exit_on_side(map->local->screens[e.local_screen], e.side, kvm::input::Point{e.x, e.y}))
        return;
    const auto crossing = kvm_edge_cross(*map, e.local_screen, e.side, e.x, e.y);
    if (!crossing) return;
    const auto err = enter_remote(crossing->target, crossing->entering, crossing->pos,
                                  kvm::input::Point{crossing->x, crossing->y});
    if (err && *err == "no_session" && session_of_device(crossing->target, false)) {
        // The session is still coming up: the pointer waits here.
        std::optional<std::int64_t> self;
        {
            std::lock_guard lock(m_shared->identity_mutex);
            self = m_shared->self_device_id;
        }
        hop_wait_notice(crossing->target, self.value_or(0));
        return;
    }
    if (err && *err != "stopped") emit_error(*err);
    if (!err && m_target) m_target->return_point = kvm::input::Point{e.x, e.y};
}

}  // namespace velorn::core::kvm::ctl
