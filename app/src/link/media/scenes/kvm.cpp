#include "app/src/link/media/scenes/kvm.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/kvm/kvm_state.hpp"

namespace velorn::app::link::media::scenes {
namespace {

// The application's slots: they live and die with it, whichever controller filled them.
struct ScenesKvmSlot {
    std::mutex mutex;  // guards hooks
    ScenesKvmHooks hooks;
};

std::shared_ptr<ScenesKvmSlot> kvm_slot(lib::App& app) {
    if (auto slot = app.states().get<ScenesKvmSlot>()) return slot;
    (void)app.states().manage(std::make_shared<ScenesKvmSlot>());  // a second caller's slot stays
    return app.states().get<ScenesKvmSlot>();
}

ScenesKvmHooks kvm_hooks_copy(lib::App& app) {
    auto slot = app.states().get<ScenesKvmSlot>();
    if (!slot) return {};
    std::lock_guard lock(slot->mutex);
    return slot->hooks;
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

void scenes_set_kvm_hooks(lib::App& app, ScenesKvmHooks hooks) {
    auto slot = kvm_slot(app);
    std::lock_guard lock(slot->mutex);
    slot->hooks = std::move(hooks);
}

void scenes_signal_kvm(lib::App& app) {
    if (auto hook = kvm_hooks_copy(app).scenes_changed) hook();
}

std::optional<KvmHotkeyInfo> kvm_controller_query(lib::App& app) {
    auto hook = kvm_hooks_copy(app).query;
    if (!hook) return std::nullopt;
    return hook(std::chrono::seconds(2));
}

void scene_local_send(lib::App& app, KvmTarget kind, std::int64_t device, std::uint8_t n) {
    if (auto hook = kvm_hooks_copy(app).switch_hotkey) {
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
