#pragma once
// What the keyboard-and-mouse controller gives the scenes: it hears that the scenes changed, answers
// their question for its hotkeys, and carries out the device switches a viewer window asks for. The
// slots are filled when the controller starts and emptied when it stops.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/link/media/scenes/config.hpp"
#include "app/src/link/media/scenes/kvm.hpp"
#include "core/src/kvm/session/settings.hpp"
#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// The hotkey texts, whether the KVM is on, and the devices the number chords pick (layout order, at
// most nine, this computer's own place included): name from the service's list, presence "self",
// "remote" (reached by viewing it) or "adjacent", and the device's own hotkey unless it is blank.
link::media::scenes::KvmHotkeyInfo kvm_scenes_hotkey_info(const core::kvm::session::Settings& settings,
                                                           const std::vector<core::kvm::ctl::hotkey::NumberSlot>& numbers,
                                                           const std::vector<nlohmann::json>& devices,
                                                           std::optional<std::int64_t> self);

// The scenes' hotkeys for the controller's bindings (none while no scene shows screens), and the
// scene a hotkey applies.
std::vector<core::kvm::ctl::SceneKey> kvm_scene_keys(lib::App& app);
void kvm_scene_apply(lib::App& app, std::uint32_t scene);
// The device of the scene's first screen; none when the scene shows none or is not there.
std::optional<std::int64_t> kvm_scene_first_device(const link::media::scenes::ScenesConfig& config,
                                                   std::uint32_t scene);
std::optional<std::int64_t> kvm_scene_first_device(lib::App& app, std::uint32_t scene);

// Fills the scenes' slots from the running controller (held weakly); `kvm_scenes_slots_clear` at stop.
void kvm_scenes_slots_install(lib::App& app, std::weak_ptr<core::kvm::ctl::CtlShared> shared,
                              core::kvm::ctl::CtlPost post);
void kvm_scenes_slots_clear(lib::App& app);

}  // namespace velorn::app::kvm
