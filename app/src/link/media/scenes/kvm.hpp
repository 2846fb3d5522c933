#pragma once
// What the scenes ask of the keyboard-and-mouse controller and tell it, through slots the controller
// fills when it runs: the notice that the scenes changed, its hotkey information (waited for at most
// 2 s), and device switches asked for by a viewer window. Without a filled slot nothing is sent and
// nothing is answered.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

struct KvmHotkeyEntry {
    std::uint8_t n = 0;
    std::int64_t device_id = 0;
    std::string name;
    std::string presence;
    std::optional<std::string> hotkey;
};

struct KvmHotkeyInfo {
    std::string order;
    std::string back;
    std::vector<KvmHotkeyEntry> numbers;
    bool enabled = false;
};

// [{"n", "deviceId", "name", "presence", "hotkey"?}].
nlohmann::ordered_json kvm_hotkey_binds_json(const std::vector<KvmHotkeyEntry>& entries);

enum class KvmTarget { Device, Position };

struct ScenesKvmHooks {
    std::function<void()> scenes_changed;
    std::function<std::optional<KvmHotkeyInfo>(std::chrono::milliseconds wait)> query;
    std::function<void(KvmTarget kind, std::int64_t device, std::uint8_t n)> switch_hotkey;
};
// The application's slots (filled by the controller at its start, emptied at its stop).
void scenes_set_kvm_hooks(lib::App& app, ScenesKvmHooks hooks);

void scenes_signal_kvm(lib::App& app);
std::optional<KvmHotkeyInfo> kvm_controller_query(lib::App& app);
void scene_local_send(lib::App& app, KvmTarget kind, std::int64_t device, std::uint8_t n);

}  // namespace velorn::app::link::media::scenes
