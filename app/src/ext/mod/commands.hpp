#pragma once
// The extension package commands: ext_list, ext_copies, ext_prepare, ext_refresh; and the state they
// share, set up at start-up.

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::ext {

// Registers the extension state and creates the package folder (a failure is ignored).
void ext_setup(lib::App& app);
void register_ext_package_commands(lib::CommandTable& table);

}  // namespace velorn::app::ext
