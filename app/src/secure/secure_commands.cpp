#include "app/src/secure/secure_commands.hpp"

#include "app/src/secure/device_commands.hpp"
#include "app/src/secure/file_commands.hpp"
#include "app/src/secure/names_commands.hpp"
#include "app/src/secure/recovery_commands.hpp"
#include "app/src/secure/setup_commands.hpp"
#include "app/src/secure/unlock_commands.hpp"

namespace velorn::app::secure {

void register_secure_commands(lib::CommandTable& table) {
    register_setup_commands(table);
    register_unlock_commands(table);
    register_device_commands(table);
    register_recovery_commands(table);
    register_names_commands(table);
    register_file_commands(table);
}

}  // namespace velorn::app::secure
