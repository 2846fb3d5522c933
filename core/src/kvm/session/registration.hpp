#pragma once
// Registering this device for the KVM: its key, whether it shares its keyboard and mouse and may be
// controlled, its screens and its link record, sent with PUT /api/kvm/devices/self through the one
// writer of that entry; once the service took it, the account's screen layout is loaded.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/screens.hpp"

namespace velorn::core::kvm::session {

struct RegistrationSwitches {
    bool enabled = false;       // shares its keyboard and mouse ("control")
    bool controllable = false;  // may be controlled
};

// What the registration reads; `kvm_registration_env` gives the running application's, tests their own.
struct RegistrationEnv {
    std::function<Result<KvmApiClient>()> client;
    std::function<std::optional<ctx::Key32>()> public_key;  // none until the identity key is loaded
    std::function<RegistrationSwitches()> switches;
    std::function<std::vector<ScreenDto>()> monitors;
    std::function<DesktopBounds()> desktop;
    std::function<nlohmann::ordered_json()> link_record;  // {"link": record} or {}
    // The screen layout after a registration: {"version", "layout"}, or the load's error.
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(KvmApiClient)> layout_load;
};

// The client, this device's public key and its link record of the running application; the other
// parts (switches, screens, layout) are left for the caller.
RegistrationEnv kvm_registration_env();

// {"publicKey", "caps": {"control", "controllable", "platform": "linux", "protoVer": 1, "grants": 1},
// "screens"}.
nlohmann::ordered_json kvm_registration_record(const ctx::Key32& key, RegistrationSwitches switches,
                                               nlohmann::ordered_json screens);

struct RegistrationOutcome {
    Result<> done;                       // "not_ready" without a client or a key; else the request's code
    std::optional<nlohmann::json> layout;  // after a registration whose layout loaded
};

// Whether a registration can go out now: a client (signed in, device registered) and a loaded key.
bool kvm_registration_ready(const RegistrationEnv& env);

// One registration. Nothing is sent without a client or a key; a failed layout load leaves `layout`
// empty and the registration done all the same.
boost::asio::awaitable<RegistrationOutcome> kvm_register_device(RegistrationEnv env);

}  // namespace velorn::core::kvm::session
