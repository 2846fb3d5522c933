#include "app/src/ssh/ssh_setup.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/ssh/sftp_commands.hpp"
#include "app/src/ssh/sftp_sessions.hpp"
#include "app/src/ssh/terminal_commands.hpp"
#include "app/src/ssh/terminal_sessions.hpp"

namespace velorn::app::ssh {

void ssh_setup(lib::App& app) {
    app.states().manage(std::make_shared<SshSessions>());
    app.states().manage(std::make_shared<SftpSessions>());
}

void register_ssh_commands(lib::CommandTable& table) {
    register_terminal_commands(table);
    register_sftp_commands(table);
}

}  // namespace velorn::app::ssh
