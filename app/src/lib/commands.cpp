#include "app/src/lib/commands.hpp"

#include "app/src/lib/app_commands.hpp"
#include "app/src/pathguard/commands.hpp"

namespace velorn::app::lib {

void register_all_commands(CommandTable& table) {
    register_app_commands(table);
    pathguard::register_pathguard_commands(table);
}

}  // namespace velorn::app::lib
