#include "app/src/lib/commands.hpp"

#include "app/src/lib/app_commands.hpp"
#include "app/src/lib/dispatcher_commands.hpp"
#include "app/src/lib/exit_commands.hpp"
#include "app/src/lib/pip_window.hpp"
#include "app/src/pathguard/commands.hpp"
#include "app/src/sync/commands.hpp"
#include "app/src/sysdeps/commands.hpp"

namespace velorn::app::lib {

void register_all_commands(CommandTable& table) {
    register_dispatcher_commands(table);
    register_exit_commands(table);
    register_app_commands(table);
    register_pip_commands(table);
    pathguard::register_pathguard_commands(table);
    sysdeps::register_sysdeps_commands(table);
    sync::register_sync_commands(table);
}

}  // namespace velorn::app::lib
