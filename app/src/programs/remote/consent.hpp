#pragma once
// The question before a program may take remote commands on this device. Stores nothing. Blocking.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::remote {

// "• read file" lines: each "_" as a blank, one line feed between lines.
std::string remote_method_lines(const std::vector<std::string>& methods);

// The "name" texts of the object elements of a remote-methods answer's "methods", in order.
std::vector<std::string> remote_method_names(const nlohmann::ordered_json& answer);

// The methods a consent names: those the program's signed bridge list marks remote, in its order,
// which are all an incoming command may call. The service's list only tells whether it has any: its
// names could be other than the ones a peer may call. Empty when the program has no such method.
std::vector<std::string> remote_exposed_methods(lib::App& app, const std::string& program_id);

// Hides the program's view, asks (120 s), then sends "program-view:resync" {"id"} to all windows.
// True only for the approving button.
bool remote_consent(lib::App& app, const std::string& program_id, const std::vector<std::string>& methods);

}  // namespace velorn::app::programs::remote
