#pragma once
// The front end's commands of secure sessions: secure_session_open and secure_session_read_piece (tasks
// on the blocking pool) and secure_session_close.

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::ext::secure_session {

void register_secure_session_commands(lib::CommandTable& t);

// The registry changed: a session whose extension is no longer installed, or is blocked or disabled,
// is taken out of the Secure Area's slot and its files and values dropped.
void secure_session_close_unusable(lib::App& app);

}  // namespace velorn::app::ext::secure_session
