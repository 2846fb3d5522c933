#pragma once
// The question before a program may take remote commands on this device. Stores nothing. Blocking.

#include <string>
#include <vector>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::program_remote {

// "• read file" lines: each "_" as a blank, one line feed between lines.
std::string remote_method_lines(const std::vector<std::string>& methods);

// Hides the program's view, asks (120 s), then sends "program-view:resync" {"id"} to all windows.
// True only for the approving button.
bool remote_consent(lib::App& app, const std::string& program_id, const std::vector<std::string>& methods);

}  // namespace velorn::app::program_remote
