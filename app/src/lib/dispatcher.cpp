#include "app/src/lib/dispatcher.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "shell/include/call_trace.hpp"

namespace velorn::app::lib {

bool Dispatcher::invoke_dispatch(CommandCall call) {
    const CommandEntry* entry = m_table.find(call.command);
    if (!entry) return false;
    // The application stops: nothing starts any more.
    if (m_app.command_places()->refusing()) {
        detail::reject_args(call, "not_ready");
        return true;
    }
    shell::call_trace_mark("ipc.handler");
    entry->handler(m_app, std::move(call));
    return true;
}

}  // namespace velorn::app::lib
