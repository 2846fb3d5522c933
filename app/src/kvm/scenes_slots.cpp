#include "app/src/kvm/scenes_slots.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/link/media/scenes/scene_apply.hpp"
#include "app/src/link/media/scenes/scenes_state.hpp"
#include "core/src/kvm_hotkeys/hotkeys.hpp"

namespace velorn::app::kvm {
namespace {

namespace sc = link::media::scenes;
namespace ctl = core::kvm_ctl;
namespace hk = core::kvm_hotkeys;

inline constexpr std::size_t k_numbered_devices = 9;

bool same_hotkey(const std::string& a, const std::string& b) {
    const auto pa = hk::hotkey_parse(a);
    const auto pb = hk::hotkey_parse(b);
    return pa && pb && *pa == *pb;
}

}  // namespace

sc::KvmHotkeyInfo kvm_scenes_hotkey_info(const core::kvm::Settings& settings, const std::vector<nlohmann::json>& devices,
                                          std::optional<std::int64_t> self) {
    sc::KvmHotkeyInfo info;
    info.order = settings.hotkeys.order;
    info.back = settings.hotkeys.back;
    info.enabled = settings.enabled;
    for (const auto& d : devices) {
        if (info.numbers.size() >= k_numbered_devices) break;
        if (!d.is_object()) continue;
        const auto id = d.find("deviceId");
        if (id == d.end() || !id->is_number_integer()) continue;
        const auto device = id->get<std::int64_t>();
        if (self && device == *self) continue;
        sc::KvmHotkeyEntry e;
        e.n = static_cast<std::uint8_t>(info.numbers.size() + 1);
        e.device_id = device;
        if (const auto name = d.find("name"); name != d.end() && name->is_string()) e.name = name->get<std::string>();
        const auto online = d.find("online");
        e.presence = online != d.end() && online->is_boolean() && online->get<bool>() ? "online" : "offline";
        if (auto h = settings.hotkeys.devices.find(std::to_string(device)); h != settings.hotkeys.devices.end() &&
                                                                             !h->second.empty()) {
            e.hotkey = h->second;
        }
        info.numbers.push_back(std::move(e));
    }
    return info;
}

KvmPositionSwitch kvm_scenes_position_switch(const sc::KvmHotkeyInfo& info, const std::vector<sc::SceneHotkey>& scenes,
                                             std::uint8_t n) {
    KvmPositionSwitch out;
    const std::string chord = info.order + "+" + std::to_string(n);
    for (const auto& s : scenes) {
        if (same_hotkey(s.hotkey, chord)) {
            out.scene = s.id;
            return out;
        }
    }
    auto at = std::ranges::find(info.numbers, n, &sc::KvmHotkeyEntry::n);
    if (at != info.numbers.end()) out.device = at->device_id;
    return out;
}

void kvm_scenes_slots_install(lib::App& app, std::weak_ptr<ctl::CtlShared> weak, ctl::CtlPost post) {
    sc::ScenesKvmHooks hooks;
    // A scene that now shows the device the keyboard and pointer drive: the switch to it runs again,
    // so the pointer comes back over that device's place.
    hooks.scenes_changed = [weak, post] {
        auto shared = weak.lock();
        if (!shared || !post) return;
        std::optional<std::int64_t> target;
        {
            std::lock_guard lock(shared->route.mutex);
            target = shared->route.state.target;
        }
        if (!target) return;
        const auto shown = sc::scenes_active_devices();
        if (std::ranges::find(shown, *target) != shown.end()) (void)post(ctl::ev::HotkeySwitch{target});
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
        return kvm_scenes_hotkey_info(shared->settings_copy(), devices, self);
    };
    hooks.switch_hotkey = [&app, weak, post](sc::KvmTarget kind, std::int64_t device, std::uint8_t n) {
        auto shared = weak.lock();
        if (!shared || !post) return;
        if (kind == sc::KvmTarget::Device) {
            (void)post(ctl::ev::HotkeySwitch{device});
            return;
        }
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
        std::vector<sc::SceneHotkey> scenes;
        {
            auto guard = sc::scenes_snapshot(&app);
            scenes = sc::scenes_hotkey_list(guard->config);
        }
        const auto plan = kvm_scenes_position_switch(kvm_scenes_hotkey_info(shared->settings_copy(), devices, self),
                                                     scenes, n);
        if (plan.scene) {
            sc::scenes_spawn_apply(app, *plan.scene);
        } else if (plan.device) {
            (void)post(ctl::ev::HotkeySwitch{plan.device});
        } else {
            app.emit(shell::EventTarget::label(lib::k_main_label), "kvm:notice",
                     nlohmann::ordered_json{{"code", "no_device"}, {"n", n}});
        }
    };
    sc::scenes_set_kvm_hooks(app, std::move(hooks));
}

void kvm_scenes_slots_clear(lib::App& app) { sc::scenes_set_kvm_hooks(app, {}); }

}  // namespace velorn::app::kvm
