#include "core/src/ctx/app_env.hpp"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

namespace velorn::core::ctx {
namespace {

std::mutex g_host_mutex;
std::atomic<std::shared_ptr<AppEnv>*> g_host{nullptr};  // written once, never freed

}  // namespace

void set_core_host(std::shared_ptr<AppEnv> env) {
    std::lock_guard lock(g_host_mutex);
    if (g_host.load() != nullptr || !env) return;
    g_host.store(new std::shared_ptr<AppEnv>(std::move(env)), std::memory_order_release);
}

std::shared_ptr<AppEnv> core_host() {
    auto* slot = g_host.load(std::memory_order_acquire);
    return slot ? *slot : nullptr;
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
