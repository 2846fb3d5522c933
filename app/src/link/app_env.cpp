#include "app/src/link/app_env.hpp"

namespace velorn::app::link {

using core::ctx::ConfirmPrompt;
using core::ctx::Key32;
using core::ctx::Pending;

AppEnvironment::AppEnvironment(lib::AppDirs dirs, const std::shared_ptr<void>& app_handle)
    : m_dirs(std::move(dirs)), m_app(app_handle) {}

void AppEnvironment::set_emitter(core::ctx::Emitter emitter) {
    auto e = std::make_shared<const core::ctx::Emitter>(std::move(emitter));
    std::lock_guard lock(m_mutex);
    if (!m_withdrawn) m_emitter = std::move(e);
}

void AppEnvironment::update_providers(const std::function<void(Providers&)>& edit) {
    std::lock_guard lock(m_mutex);
    if (!m_withdrawn) edit(m_providers);
}

void AppEnvironment::withdraw() {
    std::shared_ptr<const core::ctx::Emitter> emitter;  // both released outside the lock
    Providers providers;
    std::lock_guard lock(m_mutex);
    m_withdrawn = true;
    emitter = std::exchange(m_emitter, nullptr);
    providers = std::exchange(m_providers, Providers{});
}

AppEnvironment::Providers AppEnvironment::providers() const {
    std::lock_guard lock(m_mutex);
    return m_providers;
}

std::shared_ptr<const core::ctx::Emitter> AppEnvironment::env_emitter() {
    std::lock_guard lock(m_mutex);
    if (m_emitter) return m_emitter;
    static const auto k_none = std::make_shared<const core::ctx::Emitter>([](std::string_view, const auto&) {});
    return k_none;
}

std::optional<core::ctx::ServiceAccess> AppEnvironment::env_service_access() {
    auto p = providers();
    return p.service_access ? p.service_access() : std::nullopt;
}

std::filesystem::path AppEnvironment::velorn_data_dir() { return m_dirs.data; }
std::filesystem::path AppEnvironment::velorn_config_dir() { return m_dirs.config; }

std::optional<Key32> AppEnvironment::env_kvm_key() {
    auto p = providers();
    return p.kvm_key ? p.kvm_key() : std::nullopt;
}

Result<Key32> AppEnvironment::env_kvm_identity_key(std::int64_t device_id) {
    auto p = providers();
    if (!p.kvm_identity_key) return fail("not_ready");
    return p.kvm_identity_key(device_id);
}

bool AppEnvironment::env_ui_english() {
    auto p = providers();
    return p.ui_english ? p.ui_english() : false;
}

Pending<bool> AppEnvironment::env_confirm(ConfirmPrompt prompt) {
    auto p = providers();
    if (!p.confirm) return Pending<bool>::ready(false);
    return p.confirm(std::move(prompt));
}

std::filesystem::path AppEnvironment::env_download_dir() {
    auto p = providers();
    return p.download_dir ? p.download_dir() : std::filesystem::path{};
}

void AppEnvironment::env_secure_lock() {
    if (auto p = providers(); p.secure_lock) p.secure_lock();
}

void AppEnvironment::env_indicator_start() {
    if (auto p = providers(); p.indicator_start) p.indicator_start();
}

std::vector<std::uint8_t> AppEnvironment::env_feature_list() { return core::ctx::default_feature_list(); }
bool AppEnvironment::env_caps_flag() { return true; }
std::shared_ptr<void> AppEnvironment::env_as_any() { return m_app.lock(); }

}  // namespace velorn::app::link
