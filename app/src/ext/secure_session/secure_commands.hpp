#pragma once
// The front end's commands of secure sessions: secure_session_open (a task on the blocking pool) and
// secure_session_close.

namespace velorn::app::lib {
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::ext::secure_session {

void register_secure_session_commands(lib::CommandTable& t);

}  // namespace velorn::app::ext::secure_session
