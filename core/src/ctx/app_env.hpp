#pragma once
// How the core reaches the application: one environment object that the application installs at
// start-up. The core never knows the shell, its windows or its managed states.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::ctx {

// Emits an event to every window; emit errors are ignored. Payloads keep their members in the order
// they were set: that order is part of what the page and the service read.
using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The service's address and the credentials the server API client uses.
struct ServiceAccess {
    std::string base_url;                     // "https://host[:port]"
    std::optional<std::string> session_token; // "Authorization: Bearer ..."
    std::optional<std::string> device_id;     // "X-Sync-Device"
    std::optional<std::string> device_key;    // "X-Sync-Key"
};

// A question to the user through the confirmation broker.
struct ConfirmPrompt {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
    std::string kind;
    std::uint32_t timeout_secs = 60;
};

using Key32 = std::array<std::uint8_t, 32>;

// Implemented by the application. Every operation may be called from any thread.
class AppEnv {
public:
    virtual ~AppEnv() = default;

    virtual std::shared_ptr<const Emitter> env_emitter() = 0;
    virtual std::optional<ServiceAccess> env_service_access() = 0;
    virtual std::filesystem::path velorn_data_dir() = 0;
    virtual std::filesystem::path velorn_config_dir() = 0;
    virtual std::optional<Key32> env_kvm_key() = 0;
    virtual Result<Key32> env_kvm_identity_key(std::int64_t device_id) = 0;
    virtual bool env_ui_english() = 0;
    // The user's answer; false on time-out or when no confirmation broker exists.
    virtual Pending<bool> env_confirm(ConfirmPrompt prompt) = 0;
    virtual std::filesystem::path env_download_dir() = 0;
    virtual void env_secure_lock() = 0;
    virtual void env_indicator_start() = 0;
    virtual std::vector<std::uint8_t> env_feature_list() = 0;
    virtual bool env_caps_flag() = 0;
    // A type-erased handle of the application, for modules that know its type.
    virtual std::shared_ptr<void> env_as_any() = 0;
};

// Stores the object if none is installed yet; a later offer is dropped.
void set_core_host(std::shared_ptr<AppEnv> env);
// Removes `env` when it is the installed object (an application that stops); a later offer is then
// stored. Callers that already hold the object keep it.
void withdraw_core_host(const AppEnv* env);
// The installed object, or none.
std::shared_ptr<AppEnv> core_host();

// What core callers use, with their fallbacks while no host is installed.
void core_emit(std::string_view event, const nlohmann::ordered_json& payload);  // dropped
std::optional<ServiceAccess> core_service_access();                     // none: "not_ready"
std::optional<std::filesystem::path> core_config_dir();                  // none
std::optional<std::filesystem::path> core_data_dir();                    // none
std::vector<std::uint8_t> core_feature_list();                           // 0..6
bool core_caps_flag();                                                   // true

// The feature list the application answers, and the core's fallback.
std::vector<std::uint8_t> default_feature_list();

}  // namespace velorn::core::ctx
