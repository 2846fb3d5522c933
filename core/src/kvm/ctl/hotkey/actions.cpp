// The controller's handlers of the captured number and scene hotkeys, and the rebuild of the
// capture's bindings from the settings and the scenes.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/hotkey/binds.hpp"
#include "core/src/kvm/ctl/layout.hpp"

namespace velorn::core::kvm::ctl {

void KvmController::hotkey_binds_rebuild() {
    const kvm::session::Settings settings = m_shared->settings_copy();
    const std::vector<SceneKey> scenes = m_ports.scene_hotkeys ? m_ports.scene_hotkeys() : std::vector<SceneKey>{};
    std::vector<HotkeyBinding> bindings = hotkey::kvm_hotkey_binds_build(settings.hotkeys, scenes);
    {
        std::lock_guard lock(m_shared->route.mutex);
        if (m_shared->route.state.bindings == bindings) return;
        m_shared->route.state.bindings = bindings;
    }
    if (auto cap = m_shared->capture_ref()) cap->hotkeys(hotkey::kvm_hotkey_grabs(bindings));
}

void KvmController::numbers_publish() {
    auto slots = hotkey::kvm_number_slots(m_layout_doc);
    std::lock_guard lock(m_shared->numbers_mutex);
    m_shared->numbers = std::move(slots);
}

void KvmController::on_number_hotkey(std::uint8_t n) {
    // While a peer drives this computer its hotkeys do nothing here.
    for (const auto& [id, s] : m_sessions) {
        if (s.state == 5) return;
    }
    const kvm::session::Settings settings = m_shared->settings_copy();
    const std::vector<SceneKey> scenes = m_ports.scene_hotkeys ? m_ports.scene_hotkeys() : std::vector<SceneKey>{};
    if (const auto scene = hotkey::kvm_scene_for_number(scenes, settings.hotkeys.order, n)) {
        on_scene_hotkey(*scene);
        return;
    }
    if (!settings.enabled) return;
    const std::vector<hotkey::NumberSlot> slots = hotkey::kvm_number_slots(m_layout_doc);
    if (n < 1 || n > slots.size()) {
        emit("kvm:notice", {{"code", "no_device_at"}, {"n", n}});
        return;
    }
    const std::int64_t device = slots[n - 1].device;
    std::optional<std::int64_t> self;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
    }
    if (self != device) {
        if (scene_shows_notice(device)) return;
        if (const auto presence = hotkey_view_presence(device)) {
            request_view(device, *presence);
            return;
        }
    }
    // This computer's own place is the way back; another device is resumed as an explicit switch
    // (its user-stop mark goes), and a refusal is shown.
    handle(ev::Resume{self == device ? std::nullopt : std::optional(device), [this](std::optional<std::string> error) {
                          if (error) emit_error(*error);
                      }});
}

bool KvmController::scene_shows(std::int64_t device) const {
    if (!m_ports.scene_shown_devices) return false;
    const std::vector<std::int64_t> shown = m_ports.scene_shown_devices();
    return std::ranges::find(shown, device) != shown.end();
}

bool KvmController::scene_shows_notice(std::int64_t device) const {
    if (!scene_shows(device)) return false;
    emit("kvm:notice", {{"code", "scene_shows_device"}, {"deviceId", device}, {"name", device_name(device)}});
    return true;
}

void KvmController::on_scenes_changed() {
    hotkey_binds_rebuild();
    layout_refresh();
    if (m_target && m_target->mode == ControlMode::pointer && scene_shows(m_target->device)) leave_target(2, std::nullopt);
}

void KvmController::on_scene_hotkey(std::uint32_t scene) {
    for (const auto& [id, s] : m_sessions) {
        if (s.state == 5) return;
    }
    // A scene that shows a peer's screens needs this computer able to show them.
    const auto shown = m_ports.scene_first_device ? m_ports.scene_first_device(scene) : std::nullopt;
    if (shown && view_unavailable_notice(*shown)) return;
    // A pointer hand-over ends before the scene takes the screens.
    if (m_target) leave_target(2, std::nullopt);
    if (m_ports.scene_apply) m_ports.scene_apply(scene);
}

}  // namespace velorn::core::kvm::ctl
