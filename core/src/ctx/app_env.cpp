#include "core/src/ctx/app_env.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace velorn::core::ctx {
namespace {

struct HostSlot {
    std::mutex mutex;
    std::shared_ptr<AppEnv> host;
};
HostSlot& host_slot() {
    static HostSlot* s = new HostSlot();  // process-wide, never freed: read until the process ends
    return *s;
}

}  // namespace

void set_core_host(std::shared_ptr<AppEnv> env) {
    HostSlot& s = host_slot();
    std::lock_guard lock(s.mutex);
    if (s.host || !env) return;
    s.host = std::move(env);
}

void withdraw_core_host(const AppEnv* env) {
    std::shared_ptr<AppEnv> gone;  // released outside the lock
    HostSlot& s = host_slot();
    std::lock_guard lock(s.mutex);
    if (s.host.get() == env) gone = std::move(s.host);
}

std::shared_ptr<AppEnv> core_host() {
    HostSlot& s = host_slot();
    std::lock_guard lock(s.mutex);
    return s.host;
}

std::vector<std::uint8_t> default_feature_list() { return {0, 1, 2, 3, 4, 5, 6}; }

void core_emit(std::string_view event, const nlohmann::ordered_json& payload) {
    auto host = core_host();
    if (!host) return;
    if (auto emit = host->env_emitter()) (*emit)(event, payload);
}

std::optional<ServiceAccess> core_service_access() {
    auto host = core_host();
    return host ? host->env_service_access() : std::nullopt;
}

std::optional<std::filesystem::path> core_config_dir() {
    auto host = core_host();
    if (!host) return std::nullopt;
    return host->velorn_config_dir();
}

std::optional<std::filesystem::path> core_data_dir() {
    auto host = core_host();
    if (!host) return std::nullopt;
    return host->velorn_data_dir();
}

std::vector<std::uint8_t> core_feature_list() {
    auto host = core_host();
    return host ? host->env_feature_list() : default_feature_list();
}

bool core_caps_flag() {
    auto host = core_host();
    return host ? host->env_caps_flag() : true;
}

}  // namespace velorn::core::ctx
