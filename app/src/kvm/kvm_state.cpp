#include "app/src/kvm/kvm_state.hpp"

#include <nlohmann/json.hpp>

#include "app/src/kvm/indicator.hpp"
#include "app/src/kvm/shutdown.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/kvm/session/data_dir.hpp"
#include "core/src/kvm/hotkeys/hotkeys.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};

}  // namespace

KvmShared::KvmShared(std::filesystem::path dir, core::kvm::session::Settings settings, core::kvm::session::PeerKeys keys,
                     std::vector<std::string> live)
    : m_dir(std::move(dir)),
      m_settings(std::move(settings)),
      m_keys(std::move(keys)),
      m_live(m_dir, live),
      m_previous(std::move(live)) {}

core::kvm::session::Settings KvmShared::settings() const {
    std::lock_guard lock(m_settings_mutex);
    return m_settings;
}

Result<core::kvm::session::Settings> KvmShared::store_settings_from_page(core::kvm::session::Settings incoming) {
    std::lock_guard lock(m_settings_mutex);
    incoming.enabled = m_settings.enabled;
    incoming.controllable = m_settings.controllable;
    incoming.published = m_settings.published;
    incoming.enable_ack = m_settings.enable_ack;
    if (auto saved = core::kvm::session::kvm_settings_save(m_dir, incoming); !saved) {
        k_log.warn("kvm: ayarlar kaydedilemedi: {}", saved.error().text());
        return fail(Error::message("io_error"));
    }
    m_settings = incoming;
    return incoming;
}

void KvmShared::save_settings_locked() const {
    if (auto saved = core::kvm::session::kvm_settings_save(m_dir, m_settings); !saved)
        k_log.warn("kvm: ayarlar kaydedilemedi: {}", saved.error().text());
}

void KvmShared::set_settings(core::kvm::session::Settings s) {
    std::lock_guard lock(m_settings_mutex);
    m_settings = std::move(s);
}

core::kvm::session::PeerKeys KvmShared::keys_copy() const {
    std::lock_guard lock(m_keys_mutex);
    return m_keys;
}

Result<> KvmShared::save_keys() const {
    std::lock_guard lock(m_keys_mutex);
    return core::kvm::session::kvm_peer_keys_save(m_dir, m_keys);
}

Result<bool> KvmShared::forget_key(std::int64_t device_id) {
    std::lock_guard lock(m_keys_mutex);
    auto node = m_keys.keys.extract(std::to_string(device_id));
    if (node.empty()) return false;
    if (auto saved = core::kvm::session::kvm_peer_keys_save(m_dir, m_keys); !saved) {
        m_keys.keys.insert(std::move(node));
        return fail(std::move(saved.error()));
    }
    return true;
}

std::vector<std::string> KvmShared::take_previous_live() {
    std::lock_guard lock(m_previous_mutex);
    return std::exchange(m_previous, {});
}

void KvmShared::set_hooks(KvmControllerHooks hooks) {
    std::lock_guard lock(m_hooks_mutex);
    m_hooks = std::move(hooks);
}

bool KvmShared::post_server_signal(std::string kind, const nlohmann::json& payload) {
    std::function<bool(std::string, const nlohmann::json&)> post;
    {
        std::lock_guard lock(m_hooks_mutex);
        post = m_hooks.server_signal;
    }
    return post && post(std::move(kind), payload);
}

bool KvmShared::post_settings_changed() {
    std::function<bool()> post;
    {
        std::lock_guard lock(m_hooks_mutex);
        post = m_hooks.settings_changed;
    }
    return post && post();
}

std::optional<std::string> KvmShared::query_status(std::chrono::milliseconds wait) {
    std::function<std::optional<std::string>(std::chrono::milliseconds)> query;
    {
        std::lock_guard lock(m_hooks_mutex);
        query = m_hooks.status_query;
    }
    if (!query) return std::nullopt;
    return query(wait);
}

KvmControllerHooks KvmShared::hooks() const {
    std::lock_guard lock(m_hooks_mutex);
    return m_hooks;
}

void KvmShared::set_input_hooks(KvmInputHooks hooks) {
    std::lock_guard lock(m_hooks_mutex);
    m_input = std::move(hooks);
}

KvmInputHooks KvmShared::input_hooks() const {
    std::lock_guard lock(m_hooks_mutex);
    return m_input;
}

std::vector<core::kvm::session::ScreenDto> KvmShared::local_monitors() const {
    auto list = input_hooks().local_monitors;
    return list ? list() : std::vector<core::kvm::session::ScreenDto>{};
}

Result<core::kvm::session::Settings> KvmShared::set_enabled(bool on, bool ack) {
    std::lock_guard lock(m_settings_mutex);
    core::kvm::session::Settings next = m_settings;
    next.enabled = on;
    if (ack) next.enable_ack = true;
    if (auto saved = core::kvm::session::kvm_settings_save(m_dir, next); !saved) {
        k_log.warn("kvm: ayarlar kaydedilemedi: {}", saved.error().text());
        return fail(Error::message("io_error"));
    }
    m_settings = next;
    return next;
}

std::optional<core::kvm::session::Settings> KvmShared::set_controllable(bool on) {
    std::lock_guard lock(m_settings_mutex);
    if (m_settings.controllable == on) return std::nullopt;
    m_settings.controllable = on;
    save_settings_locked();
    return m_settings;
}

std::optional<bool> KvmShared::update_published(bool keep_on) {
    std::lock_guard lock(m_settings_mutex);
    const bool published = keep_on || m_settings.enabled || m_settings.controllable;
    if (m_settings.published == published) return std::nullopt;
    m_settings.published = published;
    save_settings_locked();
    return published;
}

std::string kvm_status_text(KvmShared& kvm) {
    if (auto snapshot = kvm.query_status(std::chrono::seconds(2))) return *snapshot;
    if (auto stored = kvm.status_block()) return *stored;
    const core::kvm::session::Settings s = kvm.settings();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["supported"] = false;
    out["platform"] = "linux";
    out["unsupportedReason"] = nullptr;
    out["canControl"] = false;
    out["canBeControlled"] = false;
    out["wayland"] = nullptr;
    out["barrierRule"] = "none";
    out["ready"] = false;
    out["deviceId"] = nullptr;
    out["fingerprint"] = nullptr;
    out["enabled"] = s.enabled;
    out["controllable"] = s.controllable;
    out["state"] = "off";
    out["peer"] = nullptr;
    out["sessions"] = nlohmann::ordered_json::array();
    out["edgePausedUntil"] = nullptr;
    out["emergencyKeys"] = "Ctrl+Alt+Shift+F12";
    out["permissions"] = {{"macAccessibility", nullptr}, {"macInputMonitoring", nullptr}, {"restartNeeded", nullptr}};
    out["lastError"] = nullptr;
    return out.dump();
}

std::optional<std::string> KvmShared::status_block() const {
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void KvmShared::set_status_block(std::string status_json) {
    std::lock_guard lock(m_status_mutex);
    m_status = std::move(status_json);
}

std::vector<nlohmann::json> KvmShared::device_list() const {
    std::lock_guard lock(m_devices_mutex);
    return m_devices;
}

void KvmShared::set_device_list(std::vector<nlohmann::json> list) {
    {
        std::lock_guard lock(m_devices_mutex);
        m_devices = list;
    }
    if (const auto fetched = hooks().devices_fetched) (void)fetched(std::move(list));
}

std::optional<std::chrono::steady_clock::time_point> KvmShared::last_fetch() const {
    std::lock_guard lock(m_fetch_mutex);
    return m_last_fetch;
}

void KvmShared::set_last_fetch(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(m_fetch_mutex);
    m_last_fetch = at;
}

std::shared_ptr<KvmShared> kvm_shared_load(const std::filesystem::path& dir) {
    return std::make_shared<KvmShared>(dir, core::kvm::session::kvm_settings_read(dir).settings,
                                       core::kvm::session::kvm_peer_keys_read(dir), core::kvm::session::kvm_live_read(dir));
}

void kvm_init(lib::App& app) {
    if (app.states().get<KvmShared>()) return;
    // Before the settings are read: their hotkeys are checked against the reserved shortcuts.
    core::kvm::session::kvm_hotkey_check_install(
        [](std::string_view text) { return core::kvm::hotkeys::hotkey_is_reserved(text); });
    app.states().manage(kvm_shared_load(core::kvm::session::kvm_data_dir(app.dirs().data)));
    app.feature_hooks().tray_item = [&app](const std::string& item_id) { kvm_tray_menu(app, item_id); };
    app.exit_hooks().kvm_shutdown = [&app] { kvm_exit(app); };
}

}  // namespace velorn::app::kvm
