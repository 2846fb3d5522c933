#include "app/src/secure/user_keys.hpp"

#include "core/src/secure/area/secure_state.hpp"
#include "core/src/secure/vault/vault_state.hpp"

namespace velorn::app::secure {

void forget_user_keys(lib::App& app) {
    if (auto area = app.states().get<core::secure::area::SecureState>()) area->lock_now();
    if (auto vaults = app.states().get<core::secure::vault::VaultState>()) vaults->forget_keys(std::nullopt);
}

}  // namespace velorn::app::secure
