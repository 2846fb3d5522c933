// View requests: the front end is asked to show a device's screens in its remote view, or the user is
// told why this computer cannot show them.

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/layout.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
namespace caps = link::caps_registry;

}  // namespace

std::string kvm_view_unavailable_reason(const caps::Cap& cap) {
    if (const auto* u = std::get_if<caps::CapUnsupported>(&cap)) return u->reason.code;
    if (const auto* p = std::get_if<caps::CapNeedsPermission>(&cap)) return p->reason.code;
    return "disabled_by_user";
}

std::optional<caps::Cap> KvmController::screen_view_state() const {
    const auto cap = m_ports.screen_view_cap ? m_ports.screen_view_cap() : std::nullopt;
    if (!cap) return caps::CapUnsupported{caps::Reason{"not_in_build", {}}, std::nullopt};
    if (std::holds_alternative<caps::CapSupported>(*cap)) return std::nullopt;
    return cap;
}

std::optional<std::string> KvmController::hotkey_view_presence(std::int64_t device) const {
    const std::optional<LayoutTable> table = layout_table();
    const DeviceLayout* placed = table ? kvm_layout_find(*table, device) : nullptr;
    if (placed) return placed->remote ? std::optional<std::string>("remote") : std::nullopt;
    return screen_view_state() ? std::nullopt : std::optional<std::string>("unplaced");
}

bool KvmController::view_unavailable_notice(std::int64_t device) const {
    const auto cap = screen_view_state();
    if (!cap) return false;
    emit("kvm:notice", {{"code", "view_unavailable"},
                        {"deviceId", device},
                        {"name", device_name(device)},
                        {"reason", kvm_view_unavailable_reason(*cap)}});
    return true;
}

void KvmController::request_view(std::int64_t device, const std::string& presence) {
    if (view_unavailable_notice(device)) return;
    const std::string name = device_name(device);
    if (m_target) leave_target(2, std::nullopt);
    k_log.info("kvm: odak kısayolu → cihaz {} uzak görüntüde ({})", device, presence);
    emit("kvm:view-request",
         {{"deviceId", device}, {"name", name}, {"presence", presence}, {"source", "hotkey"}});
    if (m_ports.main_show) m_ports.main_show();
    emit("link:view", {{"kind", "open"}, {"deviceId", device}});
}

}  // namespace velorn::core::kvm::ctl
