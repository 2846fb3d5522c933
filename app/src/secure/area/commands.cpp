#include "app/src/secure/area/commands.hpp"

#include "app/src/secure/area/device_commands.hpp"
#include "app/src/secure/area/file_commands.hpp"
#include "app/src/secure/area/names_commands.hpp"
#include "app/src/secure/area/recovery_commands.hpp"
#include "app/src/secure/area/setup_commands.hpp"
#include "app/src/secure/area/unlock_commands.hpp"

namespace velorn::app::secure::area {

void register_secure_commands(lib::CommandTable& table) {
    register_setup_commands(table);
    register_unlock_commands(table);
    register_device_commands(table);
    register_recovery_commands(table);
    register_names_commands(table);
    register_file_commands(table);
}

}  // namespace velorn::app::secure::area
