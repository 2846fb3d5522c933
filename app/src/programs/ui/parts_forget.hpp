#pragma once
// What a program taken off the installed list leaves behind: its interface, its background part (the
// process the application holds, or a persistent one recorded by an earlier run), its decisions in
// `runtime.json`, its start-at-login entry and its UI token. Blocking: run on the blocking pool.

#include <optional>
#include <string>

#include "app/src/programs/installed/installed.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

// `record` is the program's record as it was before it left the list (none when it is not known): it
// names the executable a recorded persistent part must still run from to be ended.
void program_parts_forget(lib::App& app, const std::string& id, const std::optional<programs::installed::Installed>& record);

}  // namespace velorn::app::programs::ui
