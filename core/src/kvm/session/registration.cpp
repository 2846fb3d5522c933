#include "core/src/kvm/session/registration.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/self_record.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::core::kvm::session {

RegistrationEnv kvm_registration_env() {
    RegistrationEnv env;
    env.client = [] { return kvm_api_client(); };
    env.public_key = []() -> std::optional<ctx::Key32> {
        auto host = ctx::core_host();
        return host ? host->env_kvm_key() : std::nullopt;
    };
    env.link_record = [] { return link::caps_registry::caps_self_json(); };
    return env;
}

nlohmann::ordered_json kvm_registration_record(const ctx::Key32& key, RegistrationSwitches switches,
                                               nlohmann::ordered_json screens) {
    nlohmann::ordered_json caps = nlohmann::ordered_json::object();
    caps["control"] = switches.enabled;
    caps["controllable"] = switches.controllable;
    caps["platform"] = "linux";
    caps["protoVer"] = 1;
    caps["grants"] = 1;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["publicKey"] = grants::key_text(key);
    record["caps"] = std::move(caps);
    record["screens"] = std::move(screens);
    return record;
}

bool kvm_registration_ready(const RegistrationEnv& env) {
    if (!env.client || !env.client()) return false;
    return env.public_key && env.public_key().has_value();
}

boost::asio::awaitable<RegistrationOutcome> kvm_register_device(RegistrationEnv env) {
    auto client = env.client ? env.client() : Result<KvmApiClient>(fail("not_ready"));
    if (!client) co_return RegistrationOutcome{fail(client.error()), std::nullopt};
    const std::optional<ctx::Key32> key = env.public_key ? env.public_key() : std::nullopt;
    if (!key) co_return RegistrationOutcome{fail("not_ready"), std::nullopt};
    const RegistrationSwitches switches = env.switches ? env.switches() : RegistrationSwitches{};
    const std::vector<ScreenDto> monitors = env.monitors ? env.monitors() : std::vector<ScreenDto>{};
    const DesktopBounds desktop = env.desktop ? env.desktop() : DesktopBounds{};
    const nlohmann::ordered_json kvm_part =
        kvm_registration_record(*key, switches, kvm_registration_screens(monitors, desktop));

    Result<nlohmann::json> put = fail("not_ready");
    {
        // The body is built under the writers' lock, with the link record current at that moment.
        auto locking = self_record_lock().lock();
        co_await ctx::async_join(std::move(locking));
        ctx::AsyncMutexGuard held(self_record_lock());
        nlohmann::ordered_json body = kvm_part;
        if (env.link_record) kvm_self_device_json(body, env.link_record());
        self_record_set_kvm_part(kvm_part);
        std::string method = "PUT";
        std::string path = "/api/kvm/devices/self";
        std::optional<std::string> text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        put = co_await grants::api_request(*client, std::move(method), std::move(path), std::move(text));
    }
    if (!put) co_return RegistrationOutcome{fail(put.error()), std::nullopt};
    RegistrationOutcome out{Result<>{}, std::nullopt};
    if (env.layout_load) {
        auto loading = env.layout_load(*client);
        auto loaded = co_await std::move(loading);
        if (loaded) out.layout = std::move(*loaded);
    }
    co_return out;
}

}  // namespace velorn::core::kvm::session
