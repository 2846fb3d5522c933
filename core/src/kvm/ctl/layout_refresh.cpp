// The layout refresh: the layout's table and screens, the edge map and the capture zones.

#include "core/src/kvm/ctl/controller.hpp"

#include "core/src/kvm/ctl/device_records.hpp"
#include "core/src/kvm/ctl/monitors.hpp"

namespace velorn::core::kvm::ctl {
namespace {

using std::chrono::seconds;

}  // namespace

std::optional<LayoutTable> KvmController::layout_table() const {
    if (!m_layout_doc) return std::nullopt;
    const auto member = m_layout_doc->is_object() ? m_layout_doc->find("layout") : m_layout_doc->end();
    return kvm_layout_json_read(member != m_layout_doc->end() ? *member : nlohmann::ordered_json());
}

std::map<std::int64_t, std::vector<DeviceScreen>> KvmController::layout_screens(std::int64_t self) {
    std::map<std::int64_t, std::vector<DeviceScreen>> screens;
    {
        std::lock_guard lock(m_shared->devices_mutex);
        screens = kvm_device_screens(m_shared->device_list);
    }
    // This computer's own screens: its monitors as last read, else as the service lists them, else
    // its desktop.
    if (m_known_monitors && !m_known_monitors->empty()) screens[self] = kvm_screens_from_monitors(*m_known_monitors);
    if (auto& own = screens[self]; own.empty()) {
        std::lock_guard lock(m_shared->route.mutex);
        const DesktopRect b = m_shared->route.state.desktop_bounds;
        if (b.w > 0) own.push_back({"0", b.x, b.y, b.w, b.h});
    }
    return screens;
}

void KvmController::layout_refresh() {
    std::optional<std::int64_t> self;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
    }
    std::shared_ptr<const EdgeMap> published;
    // The router's screens, in the order the edge map numbers them.
    std::vector<PixelRect> local_rects;
    const std::optional<LayoutTable> table = layout_table();
    if (self && table) {
        std::map<std::int64_t, std::vector<DeviceScreen>> screens = layout_screens(*self);
        std::set<std::int64_t> controllable;
        // A peer can be a target only with a running outgoing session whose key decoded.
        for (const auto& [sid, s] : m_sessions) {
            if (!s.controlled && s.peer_key) controllable.insert(s.device_id);
        }
        const std::vector<DeviceScreen> local = std::move(screens[*self]);
        for (const auto& l : local) local_rects.push_back({l.x, l.y, l.w, l.h});
        screens.erase(*self);
        EdgeMap map = kvm_edges_build(*table, *self, local, screens,
                                      [&](std::int64_t device) { return controllable.contains(device); });
        // A device a scene window shows is reached there, not over an edge.
        if (m_ports.scene_shown_devices) kvm_edges_drop_targets(map, m_ports.scene_shown_devices());
        published = std::make_shared<EdgeMap>(std::move(map));
    }
    if (!published && m_known_monitors) {
        for (const auto& m : kvm_screens_from_monitors(*m_known_monitors))
            local_rects.push_back({m.x, m.y, m.w, m.h});
    }
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.edge_map = published;
        m_shared->route.state.local_monitors = std::move(local_rects);
    }
    capture_zones_apply();
    exits_refresh();
}

std::vector<CaptureZone> KvmController::capture_zones() {
    std::vector<CaptureZone> zones;
    for (const auto& [id, s] : m_sessions) {
        if (s.controlled) return zones;
    }
    if (m_released_at && (now() < *m_released_at || now() - *m_released_at < seconds(3))) return zones;
    std::shared_ptr<const EdgeMap> map;
    {
        std::lock_guard lock(m_shared->route.mutex);
        map = m_shared->route.state.edge_map;
    }
    if (!map) return zones;
    for (const EdgeZone& z : kvm_edge_zones(*map)) {
        if (z.side < 2) {
            zones.push_back({z.side == 0 ? z.screen.x : z.screen.x + z.screen.w - 1, z.start, 1,
                             z.end - z.start, z.side});
        } else {
            zones.push_back({z.start, z.side == 2 ? z.screen.y : z.screen.y + z.screen.h - 1, z.end - z.start,
                             1, z.side});
        }
    }
    return zones;
}

void KvmController::capture_zones_apply() {
    const auto cap = m_shared->capture_ref();
    if (!cap) return;
    cap->zones(capture_zones());
}

}  // namespace velorn::core::kvm::ctl
