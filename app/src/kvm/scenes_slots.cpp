#include "app/src/kvm/scenes_slots.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "app/src/lib/app.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "core/src/kvm/ctl/device_records.hpp"

namespace velorn::app::kvm {
namespace {

namespace sc = link::media::scenes;
namespace ctl = core::kvm::ctl;

inline constexpr std::size_t k_numbered_devices = 9;

}  // namespace

sc::KvmHotkeyInfo kvm_scenes_hotkey_info(const core::kvm::session::Settings& settings, const std::vector<ctl::hotkey::NumberSlot>& numbers,
                                          const std::vector<nlohmann::json>& devices, std::optional<std::int64_t> self) {
    sc::KvmHotkeyInfo info;
    info.order = settings.hotkeys.order;
    info.back = settings.hotkeys.back;
    info.enabled = settings.enabled;
    for (const auto& slot : numbers) {
        if (info.numbers.size() >= k_numbered_devices) break;
        sc::KvmHotkeyEntry e;
        e.n = static_cast<std::uint8_t>(info.numbers.size() + 1);
        e.device_id = slot.device;
        // The name of the first record with this id.
        if (const nlohmann::json* d = ctl::kvm_record_of(devices, slot.device)) {
            if (const auto name = d->find("name"); name != d->end() && name->is_string()) e.name = name->get<std::string>();
        }
        e.presence = self == slot.device ? "self" : slot.remote ? "remote" : "adjacent";
        if (auto h = settings.hotkeys.devices.find(std::to_string(slot.device)); h != settings.hotkeys.devices.end() &&
                                                                                  h->second.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
            e.hotkey = h->second;
        }
        info.numbers.push_back(std::move(e));
    }
    return info;
}

std::vector<ctl::SceneKey> kvm_scene_keys(lib::App& app) {
    std::vector<sc::SceneHotkey> scenes;
    {
        auto guard = sc::scenes_snapshot(&app);
        scenes = sc::scenes_hotkey_list(guard->config);
    }
    std::vector<ctl::SceneKey> out;
    out.reserve(scenes.size());
    for (auto& s : scenes) out.push_back({s.id, std::move(s.hotkey)});
    return out;
}

void kvm_scene_apply(lib::App& app, std::uint32_t scene) { sc::scenes_spawn_apply(app, scene); }

std::optional<std::int64_t> kvm_scene_first_device(const sc::ScenesConfig& config, std::uint32_t scene) {
    const auto it = std::ranges::find_if(config.scenes, [&](const sc::Scene& s) { return s.id == scene; });
    if (it == config.scenes.end() || it->screens.empty()) return std::nullopt;
    return it->screens.front().device_id;
}

std::optional<std::int64_t> kvm_scene_first_device(lib::App& app, std::uint32_t scene) {
    auto guard = sc::scenes_snapshot(&app);
    return kvm_scene_first_device(guard->config, scene);
}

void kvm_scenes_slots_install(lib::App& app, std::weak_ptr<ctl::CtlShared> weak, ctl::CtlPost post) {
    sc::ScenesKvmHooks hooks;
    // The controller binds the scenes' hotkeys again, drops its edges into devices a scene now shows,
    // and brings the pointer back from such a device.
    hooks.scenes_changed = [post] {
        if (post) (void)post(ctl::ev::ScenesChanged{});
    };
    // Read from the controller's shared state under its locks: never waits on the controller's loop.
    hooks.query = [weak](std::chrono::milliseconds) -> std::optional<sc::KvmHotkeyInfo> {
        auto shared = weak.lock();
        if (!shared) return std::nullopt;
        std::vector<nlohmann::json> devices;
        {
            std::lock_guard lock(shared->devices_mutex);
            devices = shared->device_list;
        }
        std::optional<std::int64_t> self;
        {
            std::lock_guard lock(shared->identity_mutex);
            self = shared->self_device_id;
        }
        std::vector<ctl::hotkey::NumberSlot> numbers;
        {
            std::lock_guard lock(shared->numbers_mutex);
            numbers = shared->numbers;
        }
        return kvm_scenes_hotkey_info(shared->settings_copy(), numbers, devices, self);
    };
    // A viewer window's device or number hotkey: the controller decides as for a captured one.
    hooks.switch_hotkey = [post](sc::KvmTarget kind, std::int64_t device, std::uint8_t n) {
        if (!post) return;
        if (kind == sc::KvmTarget::Device) {
            (void)post(ctl::ev::HotkeySwitch{device});
        } else {
            (void)post(ctl::ev::NumberHotkey{n});
        }
    };
    sc::scenes_set_kvm_hooks(app, std::move(hooks));
}

void kvm_scenes_slots_clear(lib::App& app) { sc::scenes_set_kvm_hooks(app, {}); }

}  // namespace velorn::app::kvm
