#pragma once
// Methods answered from the call's install record: info, settings.get and log.

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/src/ext/mod/state.hpp"

namespace velorn::app::ext {

nlohmann::ordered_json ext_info(const InstallEntry& e);
// Declared settings with their defaults, overridden by the user's stored values of declared keys.
nlohmann::ordered_json ext_settings_values(const InstallEntry& e);
// One Info line "[ext <id>] <msg>": the first 2000 characters, control characters escaped.
void ext_log_line(std::string_view ext_id, const nlohmann::ordered_json& args);
// What `ext_log_line` writes after the id.
std::string ext_log_text(const nlohmann::ordered_json& args);

}  // namespace velorn::app::ext
