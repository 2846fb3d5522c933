#include "app/src/transfer/common/transfer_services.hpp"

#include <nlohmann/json.hpp>

#include "app/src/transfer/download/feature.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/transfer/common/guard_access.hpp"
#include "app/src/transfer/common/shell_dialogs.hpp"
#include "app/src/transfer/common/transfer_events.hpp"
#include "app/src/transfer/upload/feature.hpp"
#include "core/src/base/log.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::transfer::common {
namespace {

constexpr log::Target k_log{"app::transfer"};

std::shared_ptr<TransferServices> default_services(lib::App& app) {
    auto s = std::make_shared<TransferServices>();
    if (auto guard = app.states().get<pathguard::PathGuard>()) s->access = std::make_shared<GuardAccess>(guard);
    if (auto client = core::net::service_http_client()) {
        s->client = *client;
    } else {
        s->client_error = client.error().text();
        k_log.warn("aktarım: istemci kurulamadı: {}", s->client_error);
    }
    s->service_domain = core::net::service_domain();
    s->cache_dir = app.dirs().cache;
    s->dialogs = std::make_shared<ShellDialogs>(app.dialogs());
    s->sleeper = std::make_shared<core::transfer::TimerSleeper>();
    return s;
}

}  // namespace

Result<std::shared_ptr<core::net::HttpClient>> transfer_client(const TransferServices& services) {
    if (services.client) return services.client;
    return fail(Error::message("Client::new(): " + services.client_error));
}

void manage_transfer_states(lib::App& app) {
    if (!app.states().has<TransferServices>()) {
        auto made = default_services(app);
        if (!made->access) {
            k_log.warn("aktarım: yol denetimi yok; aktarım komutları çalışmaz");
            return;
        }
        app.states().manage(std::move(made));
    }
    auto services = app.states().get<TransferServices>();
    // Shared by the sends and completions under way, which may outlive the application.
    auto events = std::make_shared<TransferEvents>(app);
    if (!app.states().manage(events)) events = app.states().get<TransferEvents>();
    auto emit = [events](std::string_view event, const nlohmann::ordered_json& payload) { events->emit(event, payload); };
    app.states().manage(std::make_shared<transfer::upload::UploadFeature>(*services, app.clock(), emit));
    app.states().manage(std::make_shared<transfer::download::DownloadFeature>(*services, emit));
}

}  // namespace velorn::app::transfer::common
