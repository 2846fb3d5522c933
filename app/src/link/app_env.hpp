#pragma once
// The application's environment object for the core. Features that answer one of its operations
// install their provider at setup; until then each operation gives the core's fallback answer.

#include <functional>
#include <memory>
#include <mutex>

#include "app/src/lib/app_dirs.hpp"
#include "core/src/ctx/app_env.hpp"

namespace velorn::app::link {

class AppEnvironment final : public core::ctx::AppEnv {
public:
    struct Providers {
        std::function<std::optional<core::ctx::ServiceAccess>()> service_access;
        std::function<std::optional<core::ctx::Key32>()> kvm_key;
        std::function<Result<core::ctx::Key32>(std::int64_t)> kvm_identity_key;
        std::function<bool()> ui_english;
        std::function<core::ctx::Pending<bool>(core::ctx::ConfirmPrompt)> confirm;
        std::function<std::filesystem::path()> download_dir;
        std::function<void()> secure_lock;
        std::function<void()> indicator_start;
    };

    // The environment keeps the application weakly: it never keeps it alive past its owner.
    AppEnvironment(lib::AppDirs dirs, const std::shared_ptr<void>& app_handle);

    // Called from setup, on any thread.
    void set_emitter(core::ctx::Emitter emitter);
    void update_providers(const std::function<void(Providers&)>& edit);
    // The application stops: the emitter and every provider are dropped and later calls give the
    // fallback answers. Calls already running finish.
    void withdraw();

    std::shared_ptr<const core::ctx::Emitter> env_emitter() override;
    std::optional<core::ctx::ServiceAccess> env_service_access() override;
    std::filesystem::path velorn_data_dir() override;
    std::filesystem::path velorn_config_dir() override;
    std::optional<core::ctx::Key32> env_kvm_key() override;
    Result<core::ctx::Key32> env_kvm_identity_key(std::int64_t device_id) override;
    bool env_ui_english() override;
    core::ctx::Pending<bool> env_confirm(core::ctx::ConfirmPrompt prompt) override;
    std::filesystem::path env_download_dir() override;
    void env_secure_lock() override;
    void env_indicator_start() override;
    std::vector<std::uint8_t> env_feature_list() override;
    bool env_caps_flag() override;
    std::shared_ptr<void> env_as_any() override;

private:
    Providers providers() const;

    const lib::AppDirs m_dirs;
    const std::weak_ptr<void> m_app;
    mutable std::mutex m_mutex;  // guards the three below
    bool m_withdrawn = false;
    std::shared_ptr<const core::ctx::Emitter> m_emitter;
    Providers m_providers;
};

}  // namespace velorn::app::link
