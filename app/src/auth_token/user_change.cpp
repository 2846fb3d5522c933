#include "app/src/auth_token/user_change.hpp"

#include <memory>
#include <mutex>

#include "app/src/agent/jobs/commands.hpp"
#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/secure/user_keys.hpp"

namespace velorn::app::auth_token {
namespace {

struct ReportedUser {
    std::mutex mutex;
    bool known = false;                 // mutex; a report came since the start or the last sign-out
    std::optional<std::int64_t> user;   // mutex
};

ReportedUser& reported_user(lib::App& app) {
    if (auto state = app.states().get<ReportedUser>()) return *state;
    app.states().manage(std::make_shared<ReportedUser>());  // a state another call kept first wins
    return *app.states().get<ReportedUser>();
}

}  // namespace

bool user_reported(lib::App& app, std::optional<std::int64_t> user) {
    auto& reported = reported_user(app);
    {
        // Recorded under the lock, so of two reports of a change only one ends the previous user's
        // state; that is done after it, so none of the parts called waits on this lock.
        std::lock_guard lock(reported.mutex);
        const bool changed = reported.known && reported.user != user;
        reported.known = true;
        reported.user = user;
        if (!changed) return false;
    }
    secure::forget_user_keys(app);
    agent::jobs::agent_end_session(app);
    if (auto clip = app.states().get<clipsync::ClipSyncFeature>()) clip->user_changed();
    return true;
}

void user_signed_out(lib::App& app) {
    auto& reported = reported_user(app);
    std::lock_guard lock(reported.mutex);
    reported.known = false;
    reported.user.reset();
}

}  // namespace velorn::app::auth_token
