#include "app/src/secure/area/setup.hpp"

#include "app/src/secure/area/file_commands.hpp"
#include "app/src/secure/area/access.hpp"
#include "app/src/secure/area/upload_secure_area.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::secure::area {

void secure_setup(lib::App& app) {
    app.states().manage(std::make_shared<core::secure::area::SecureState>());
    auto state = app.states().get<core::secure::area::SecureState>();
    app.states().manage<transfer::upload::SecureArea>(std::make_shared<UploadSecureArea>(state, app.dirs().cache));
    // The file commands wait for the sweep, so that it never wipes a file of theirs.
    core::ctx::Completer<bool> swept;
    app.states().manage(std::make_shared<SecureSweep>(SecureSweep{swept.pending()}));
    // Taken before any command can stage a file, so the sweep never takes one of this run's; file
    // times come from a coarser clock than now(), hence the margin.
    const auto run_start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
    app.runtime().blocking().post([cache = app.dirs().cache, run_start, swept = std::move(swept)]() mutable {
        secure_temp_sweep(cache, run_start);
        swept.set(true);
    });
}

}  // namespace velorn::app::secure::area
