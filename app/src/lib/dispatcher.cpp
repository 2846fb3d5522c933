#include "app/src/lib/dispatcher.hpp"

#include "shell/include/call_trace.hpp"

namespace velorn::app::lib {

bool Dispatcher::invoke_dispatch(CommandCall call) {
    const CommandEntry* entry = m_table.find(call.command);
    if (!entry) return false;
    shell::call_trace_mark("ipc.handler");
    entry->handler(m_app, std::move(call));
    return true;
}

}  // namespace velorn::app::lib
