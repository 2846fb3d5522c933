#include "app/src/kvm/task_envs.hpp"

#include <fmt/format.h>

#include "app/src/kvm/peer_key_checks.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "core/src/grants/queries.hpp"

namespace velorn::app::kvm {

core::kvm::session::ControlRequestEnv kvm_control_env_of(lib::App& app, const std::shared_ptr<KvmShared>& kvm) {
    core::kvm::session::ControlRequestEnv env;
    std::weak_ptr<KvmShared> weak = kvm;
    env.client = [] { return core::kvm::session::kvm_api_client(); };
    env.own_device_id = []() -> std::optional<std::int64_t> {
        auto client = core::kvm::session::kvm_api_client();
        return client ? std::optional<std::int64_t>(client->device_id) : std::nullopt;
    };
    env.busy_check = [weak](std::int64_t device) -> std::optional<std::string> {
        auto k = weak.lock();
        auto busy = k ? k->hooks().incoming_busy : nullptr;
        return busy ? busy(device) : std::nullopt;
    };
    env.device_cache_set = [weak](std::vector<nlohmann::json> list) {
        if (auto k = weak.lock()) k->set_device_list(std::move(list));
    };
    env.grant_check = [](std::int64_t device, const core::ctx::Key32& key) {
        auto store = core::grants::grants_store();
        return core::grants::grant_allows(store.get(), device, key, core::grants::GrantFeature::Input);
    };
    env.emergency_watch_start = [weak]() -> std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string> {
        auto k = weak.lock();
        auto start = k ? k->input_hooks().emergency_watch_start : nullptr;
        if (!start) return std::unexpected(std::string("no_capture"));
        return start();
    };
    env.audit_dir = kvm->dir();
    env.emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
        app.emit(shell::EventTarget::label(lib::k_main_label), event, payload);
    };
    env.notify_no_emergency = [&app] {
        const auto body = fmt::format(
            fmt::runtime(lib::ui_text("Acil durdurma tuşları ({}) bu cihazda dinlenemiyor; bu yüzden cihaz kontrol "
                                      "edilemez. Girdi izinlerini denetle.",
                                      "The emergency stop keys ({}) cannot be watched on this device, so it cannot "
                                      "be controlled. Check the input permissions.")),
            "Ctrl+Alt+Shift+F12");
        (void)app.notifier().notify(std::string(lib::ui_text("Kontrol isteği reddedildi", "Control request refused")),
                                    body);
    };
    return env;
}

core::kvm::session::ConnectEnv kvm_connect_env_of(const std::shared_ptr<KvmShared>& kvm) {
    core::kvm::session::ConnectEnv env;
    std::weak_ptr<KvmShared> weak = kvm;
    env.client = [] { return core::kvm::session::kvm_api_client(); };
    env.device_cache_set = [weak](std::vector<nlohmann::json> list) {
        if (auto k = weak.lock()) k->set_device_list(std::move(list));
    };
    env.key_pin = [weak](std::int64_t device, const std::string& name, const core::ctx::Key32& key) {
        auto k = weak.lock();
        if (!k) return 1;
        const auto before = k->with_keys([&](core::kvm::session::PeerKeys& keys) { return keys.check(device, key); });
        const auto grant = core::grants::grant_for_peer(core::grants::grants_store().get(), device);
        const auto after = kvm_peer_key_pin_check(*k, device, name, key, grant ? grant->version : 0);
        if (after == core::kvm::session::KeyState::Different) return 2;
        return before == core::kvm::session::KeyState::Unknown ? 0 : 1;
    };
    env.audit_dir = kvm->dir();
    env.input_granted = [](std::int64_t device) {
        auto store = core::grants::grants_store();
        return core::grants::grants_to_me(store.get(), core::grants::device_directory(), device)
            .has(core::grants::GrantFeature::Input);
    };
    env.mode = [weak] {
        auto k = weak.lock();
        return k ? k->settings().mode : std::string("auto");
    };
    env.link_open = [weak](std::int64_t device) -> std::optional<core::ctx::Pending<core::kvm::session::LinkOpenResult>> {
        auto k = weak.lock();
        auto open = k ? k->hooks().link_open : nullptr;
        if (!open) return std::nullopt;
        return open(device);
    };
    env.link_warmup = [weak](std::int64_t device) {
        auto k = weak.lock();
        if (auto warm = k ? k->hooks().link_warmup : nullptr) warm(device);
    };
    env.link_renew = [weak](std::int64_t device, bool open_failed) {
        auto k = weak.lock();
        auto renew = k ? k->hooks().link_renew : nullptr;
        return renew ? renew(device, open_failed) : core::ctx::Pending<bool>::ready(false);
    };
    return env;
}

}  // namespace velorn::app::kvm
