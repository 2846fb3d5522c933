#include "app/src/kvm/registration_task.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"

namespace velorn::app::kvm {

core::kvm::session::RegistrationEnv kvm_registration_env_of(const std::shared_ptr<KvmShared>& kvm) {
    core::kvm::session::RegistrationEnv env = core::kvm::session::kvm_registration_env();
    std::weak_ptr<KvmShared> weak = kvm;
    env.switches = [weak] {
        auto k = weak.lock();
        if (!k) return core::kvm::session::RegistrationSwitches{};
        const core::kvm::session::Settings s = k->settings();
        return core::kvm::session::RegistrationSwitches{s.enabled, s.controllable};
    };
    const KvmInputHooks input = kvm->input_hooks();
    env.monitors = [weak] {
        auto k = weak.lock();
        return k ? k->local_monitors() : std::vector<core::kvm::session::ScreenDto>{};
    };
    if (input.desktop_bounds) env.desktop = input.desktop_bounds;
    if (input.layout_load) {
        env.layout_load = [load = input.layout_load](core::kvm::session::KvmApiClient client)
            -> boost::asio::awaitable<Result<nlohmann::json>> {
            auto pending = load(client);
            auto joined = co_await core::ctx::async_join(std::move(pending));
            if (!joined) co_return fail("closed");
            co_return std::move(*joined);
        };
    }
    return env;
}

std::optional<core::ctx::Pending<core::kvm::session::RegistrationOutcome>> kvm_registration_start(
    std::shared_ptr<KvmShared> kvm) {
    core::kvm::session::RegistrationEnv env = kvm_registration_env_of(kvm);
    if (!core::kvm::session::kvm_registration_ready(env)) return std::nullopt;
    return core::ctx::core_spawn(core::kvm::session::kvm_register_device(std::move(env)));
}

}  // namespace velorn::app::kvm
