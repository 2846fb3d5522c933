#include "app/src/sync/setup.hpp"

#include "app/src/secure/secrets/secrets_state.hpp"
#include "app/src/sync/shell_folder_dialogs.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::sync {
namespace {

inline constexpr log::Target k_log{"app::sync"};

}  // namespace

void sync_setup(lib::App& app) {
    SyncFeature::Options options;
    options.state.service_domain = core::net::service_domain();
    options.state.emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
        app.emit_all(event, payload);
    };
    if (auto http = core::net::service_http_client()) {
        options.state.http = *http;
    } else {
        k_log.warn("sync: HTTP istemcisi kurulamadı: {}", http.error().text());
    }
    // The device key goes to the secret store (secrets.json), never into config.json. Without a
    // secret store the entries live in memory and the key lasts for this run only.
    std::shared_ptr<core::secret_store::SecretEntries> entries;
    if (auto secrets = app.states().get<secure::secrets::SecretsState>()) entries = secrets->entries();
    if (!entries) {
        k_log.warn("sync: sır deposu yok; cihaz anahtarı yalnızca bu çalışmada tutulur");
        entries = std::make_shared<core::secret_store::MemorySecretEntries>();
    }
    options.state.key_store = std::make_shared<core::sync::SecretDeviceKeyStore>(std::move(entries));
    options.app_data_dir = app.dirs().data;
    options.home = app.folders().home();
    options.protected_dirs = {app.dirs().data, app.dirs().config};
    options.dialogs = std::make_shared<ShellFolderDialogs>(app.dialogs());
    app.states().manage(std::make_shared<SyncFeature>(std::move(options)));
    // The state on its own as well, for the features that read only the registration and the client.
    if (auto feature = app.states().get<SyncFeature>())
        app.states().manage(std::shared_ptr<core::sync::SyncState>(feature, &feature->state()));
}

void sync_point_at_folder(lib::App& app) {
    auto feature = app.states().get<SyncFeature>();
    if (!feature) return;
    (void)app.runtime().blocking().post(
        [feature] { core::sync::device::sync_user_key(feature->state(), feature->data_dir()); });
}

}  // namespace velorn::app::sync
