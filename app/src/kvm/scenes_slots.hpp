#pragma once
// What the keyboard-and-mouse controller gives the scenes: it hears that the scenes changed, answers
// their question for its hotkeys, and carries out the device switches a viewer window asks for. The
// slots are filled when the controller starts and emptied when it stops.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/link/media/scenes/scenes_config.hpp"
#include "app/src/link/media/scenes/scenes_kvm.hpp"
#include "core/src/kvm/settings.hpp"
#include "core/src/kvm_ctl/controller.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// The hotkey texts, whether the KVM is on, and the other devices of the service's list in its order
// (at most nine, numbered from 1) with their own hotkeys.
link::media::scenes::KvmHotkeyInfo kvm_scenes_hotkey_info(const core::kvm::Settings& settings,
                                                           const std::vector<nlohmann::json>& devices,
                                                           std::optional<std::int64_t> self);

// What the number hotkey n does: a scene whose hotkey is the order chord followed by "+n" (when some
// scene shows screens), else the device at place n of the list; neither: nothing.
struct KvmPositionSwitch {
    std::optional<std::uint32_t> scene;
    std::optional<std::int64_t> device;
};
KvmPositionSwitch kvm_scenes_position_switch(const link::media::scenes::KvmHotkeyInfo& info,
                                             const std::vector<link::media::scenes::SceneHotkey>& scenes,
                                             std::uint8_t n);

// Fills the scenes' slots from the running controller (held weakly); `kvm_scenes_slots_clear` at stop.
void kvm_scenes_slots_install(lib::App& app, std::weak_ptr<core::kvm_ctl::CtlShared> shared,
                              core::kvm_ctl::CtlPost post);
void kvm_scenes_slots_clear(lib::App& app);

}  // namespace velorn::app::kvm
