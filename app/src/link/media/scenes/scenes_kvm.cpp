#include "app/src/link/media/scenes/scenes_kvm.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/kvm/kvm_state.hpp"

namespace velorn::app::link::media::scenes {
namespace {

std::mutex g_kvm_hooks_mutex;  // guards g_kvm_hooks
ScenesKvmHooks g_kvm_hooks;

ScenesKvmHooks kvm_hooks_copy() {
    std::lock_guard lock(g_kvm_hooks_mutex);
    return g_kvm_hooks;
}

}  // namespace

nlohmann::ordered_json kvm_hotkey_binds_json(const std::vector<KvmHotkeyEntry>& entries) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json j;
        j["n"] = e.n;
        j["deviceId"] = e.device_id;
        j["name"] = e.name;
        j["presence"] = e.presence;
        if (e.hotkey) j["hotkey"] = *e.hotkey;
        out.push_back(std::move(j));
    }
    return out;
}

void scenes_set_kvm_hooks(ScenesKvmHooks hooks) {
    std::lock_guard lock(g_kvm_hooks_mutex);
    g_kvm_hooks = std::move(hooks);
}

void scenes_signal_kvm(lib::App&) {
    if (auto hook = kvm_hooks_copy().scenes_changed) hook();
}

std::optional<KvmHotkeyInfo> kvm_controller_query(lib::App&) {
    auto hook = kvm_hooks_copy().query;
    if (!hook) return std::nullopt;
    return hook(std::chrono::seconds(2));
}

void scene_local_send(lib::App& app, KvmTarget kind, std::int64_t device, std::uint8_t n) {
    if (auto hook = kvm_hooks_copy().switch_hotkey) {
        hook(kind, device, n);
        return;
    }
    // A device switch reaches the running controller through its own request.
    if (kind != KvmTarget::Device) return;
    auto kvm = app.states().get<kvm::KvmShared>();
    if (!kvm) return;
    if (auto switch_to = kvm->hooks().switch_to) (void)switch_to(device);
}

}  // namespace velorn::app::link::media::scenes
