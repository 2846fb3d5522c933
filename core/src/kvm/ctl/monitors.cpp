#include "core/src/kvm/ctl/monitors.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

std::string monitors_log_text(const std::vector<kvm::session::ScreenDto>& monitors) {
    std::string out;
    for (const auto& m : monitors) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}x{}+{}+{}", m.id, m.w, m.h, m.x, m.y);
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::vector<MonitorKey> kvm_monitors_normalize(const std::vector<kvm::session::ScreenDto>& monitors) {
    std::vector<MonitorKey> out;
    out.reserve(monitors.size());
    for (const auto& m : monitors) out.push_back({m.id, m.x, m.y, m.w, m.h, kvm::session::kvm_scale_pct(m.scale)});
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<DeviceScreen> kvm_screens_from_monitors(const std::vector<kvm::session::ScreenDto>& monitors) {
    std::vector<DeviceScreen> out;
    out.reserve(monitors.size());
    for (const auto& m : monitors) {
        if (m.w > 0 && m.h > 0) out.push_back({m.id, m.x, m.y, m.w, m.h});
    }
    return out;
}

bool KvmController::monitors_due(CtlTime t) const {
    if (m_bounds_changed_at && t >= *m_bounds_changed_at) return true;
    const kvm::session::Settings settings = m_shared->settings_copy();
    return (settings.enabled || settings.controllable) && t >= m_monitors_checked_at &&
           t - m_monitors_checked_at >= std::chrono::seconds(60);
}

std::vector<kvm::session::ScreenDto> KvmController::on_monitors(bool force) {
    m_monitors_checked_at = now();
    m_bounds_changed_at.reset();
    std::vector<kvm::session::ScreenDto> list = m_ports.local_monitors ? m_ports.local_monitors() : std::vector<kvm::session::ScreenDto>{};
    const bool had_list = m_known_monitors.has_value();
    const bool changed = !had_list || kvm_monitors_normalize(*m_known_monitors) != kvm_monitors_normalize(list);
    if (changed) k_log.info("kvm: monitörler değişti: {}", monitors_log_text(list));
    m_known_monitors = list;
    if (!force && !changed) return list;
    if (force) {
        {
            std::lock_guard lock(m_shared->devices_mutex);
            m_shared->device_list.clear();
        }
        // Fetched afresh, so the peers' screens and the edges to them come back.
        if (m_ports.devices_refresh) m_ports.devices_refresh();
    }
    if (auto cap = m_shared->capture_ref()) {
        const DesktopRect bounds = cap->desktop_bounds();
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.desktop_bounds = bounds;
    }
    layout_refresh();
    std::vector<platform::input::Rect> rects;
    rects.reserve(list.size());
    for (const auto& m : list) rects.push_back({m.x, m.y, m.w, m.h});
    for (const auto& [id, s] : m_sessions) {
        if (s.injector_monitors) s.injector_monitors(rects);
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : list) out.push_back(nlohmann::json(kvm::session::kvm_screen_json(m)));
    emit("kvm:monitors", out);
    if ((changed && had_list) || force) {
        const kvm::session::Settings settings = m_shared->settings_copy();
        if (!settings.enabled && !settings.controllable) return list;
        if (m_registration_in_flight) {
            m_registration_was_reset = true;
            return list;
        }
        // Registered again with the new screens, without the 20 s spacing holding it back.
        m_registration_current = false;
        m_registration_started_at.reset();
        reconcile();
    }
    return list;
}

}  // namespace velorn::core::kvm::ctl
