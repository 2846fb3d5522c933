#pragma once
// system.info: what an extension may know of this device. Blocking (asks the shell for monitors and
// reads sysfs): run it on the blocking pool.

#include <nlohmann/json.hpp>

#include "app/src/ext/sysperm/sysperm_state.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

// {os, arch, language, osVersion?, screen?, battery?}
nlohmann::ordered_json sysperm_system_info(lib::App& app, SyspermState& state);

// The kernel release's leading numbers joined by full stops ("6.1.0" of "6.1.0-18-amd64"); empty when
// it starts with none.
std::string os_version_of(std::string_view release);

}  // namespace velorn::app::ext
