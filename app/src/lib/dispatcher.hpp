#pragma once
// The command dispatcher: finds a call's command by exact name and hands the call to it. Synchronous
// commands answer before it returns; the others answer later from the runtime, each holding a place
// among the application's commands under way. Once the exit refuses commands, every call is answered
// "not_ready" at once.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {

class Dispatcher {
  public:
    Dispatcher(App& app, const CommandTable& table) : m_app(app), m_table(table) {}

    // Called by the IPC guard for every call it allows, on the GTK thread. False when the name is unknown:
    // nothing has answered the call, the shell does.
    bool invoke_dispatch(CommandCall call);

  private:
    App& m_app;
    const CommandTable& m_table;
};

}  // namespace velorn::app::lib
