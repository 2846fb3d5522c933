#include "app/src/secure/secrets/secrets_start.hpp"

#include "app/src/secure/secrets/secrets_state.hpp"

namespace velorn::app::secure::secrets {

void secrets_start(lib::App& app) {
    if (!app.states().has<SecretsState>()) {
        app.states().manage(SecretsState::create(
            {.data_dir = app.dirs().data, .config_dir = app.dirs().config, .clock = &app.clock()}));
    }
    if (auto state = app.states().get<SecretsState>()) state->warm_session_token();
}

}  // namespace velorn::app::secure::secrets
