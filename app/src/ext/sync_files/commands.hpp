#pragma once
// The front end's commands of sync-file handles: ext_sync_open (a task on the blocking pool) and
// ext_sync_close.

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::ext::sync_files {

// Registers the process's handle table as a managed state.
void sync_files_setup(lib::App& app);
void register_ext_sync_commands(lib::CommandTable& t);

}  // namespace velorn::app::ext::sync_files
