#include "app/src/lib/dispatcher.hpp"

namespace velorn::app::lib {

bool Dispatcher::invoke_dispatch(CommandCall call) {
    const CommandEntry* entry = m_table.find(call.command);
    if (!entry) return false;
    entry->handler(m_app, std::move(call));
    return true;
}

}  // namespace velorn::app::lib
