#include "app/src/git/setup.hpp"

#include "app/src/git/git_feature.hpp"
#include "app/src/sync/shell_folder_dialogs.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::git {
void git_setup(lib::App& app) {
    // libgit2 and the transport are set up by the first git command (git_library_init).
    GitFeature::Options o;
    o.data_dir = app.dirs().data;
    o.domain = core::net::service_domain();  // the host whose git URLs may be cloned and get the token
    o.folders.home = app.folders().home();
    o.folders.app_dirs = {app.dirs().config, app.dirs().data, app.dirs().cache, app.dirs().logs};
    o.dialogs = std::make_shared<sync::ShellFolderDialogs>(app.dialogs());
    o.emit = [&app](const nlohmann::ordered_json& payload) {
        app.emit(shell::EventTarget::label("main"), "git:progress", payload);
    };
    o.client = core::net::service_http_options();
    o.open_path = [&app](const std::string& path) -> Result<> {
        auto opened = app.opener().open_path(path);
        if (!opened) return fail("git", opened.error());
        return {};
    };
    o.clock = &app.clock();
    auto feature = std::make_shared<GitFeature>(std::move(o));
    // Quitting ends running clones, fetches and pushes with their transfers, instead of waiting for them.
    app.exit_hooks().git_stop_all = [feature] { feature->state().stop_all(); };
    app.states().manage(std::move(feature));
}

}  // namespace velorn::app::git
