#include "app/src/share/exit.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/share/host_state.hpp"
#include "app/src/share/view_state.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::share {
namespace {

inline constexpr log::Target k_log{"app::share"};

}  // namespace

std::shared_ptr<ShareAppGate> share_app_gate(lib::App& app) {
    if (auto gate = app.states().get<ShareAppGate>()) return gate;
    app.states().manage(std::make_shared<ShareAppGate>(app));  // a gate another call kept first wins
    return app.states().get<ShareAppGate>();
}

ShareCommandPlace::ShareCommandPlace(lib::App& app) : m_gate(share_app_gate(app)), m_held(m_gate->command_enter()) {}

ShareCommandPlace::~ShareCommandPlace() {
    if (m_held) m_gate->command_leave();
}

void share_exit(lib::App& app) {
    auto gate = share_app_gate(app);
    gate->refuse_commands();
    // Starts under way see their session end: each ends what it made and answers "not_ready".
    share_close_sessions(app);
    share_hosts_stop(app);
    share_views_end(app, {});
    if (!gate->commands_ended(k_share_exit_wait))
        k_log.warn("çıkış: paylaşım komutları {} ms içinde bitmedi",
                   std::chrono::milliseconds(k_share_exit_wait).count());
    if (!gate->close(k_share_exit_wait))
        k_log.warn("çıkış: paylaşım bildirimleri {} ms içinde bitmedi",
                   std::chrono::milliseconds(k_share_exit_wait).count());
}

}  // namespace velorn::app::share
