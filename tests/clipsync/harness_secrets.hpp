#pragma once
// Clipboard sync's app-harness tests keep secrets in memory under a fixed key: no desktop keyring is
// asked, so nothing prompts and no keyring thread outlives a harness.

#include <memory>

#include "app/src/lib/app.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/fake/scripted_legacy_key_store.hpp"

namespace velorn::app::clipsync {

inline void clip_test_secrets(lib::App& app) {
    app.states().manage(secure::secrets::SecretsState::create({.data_dir = app.dirs().data,
                                                       .config_dir = app.dirs().config,
                                                       .protect = std::make_shared<platform::FixedKeySecretProtect>(),
                                                       .legacy = std::make_shared<platform::ScriptedLegacyKeyStore>()}));
}

}  // namespace velorn::app::clipsync
