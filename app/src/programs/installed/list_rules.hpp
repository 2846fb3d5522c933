#pragma once
// What the front end's list commands accept into a record: display names and widget links.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "app/src/programs/installed/installed.hpp"

namespace velorn::app::programs::installed {

// Without control characters (U+0000–U+001F, U+007F–U+009F), at most 80 characters.
std::string program_name_clean(std::string_view text);
// A widget link {kind?: "extension", extensionId, widgetId}; none when it does not hold one.
std::optional<Widget> program_widget_parse(const nlohmann::json& value);

}  // namespace velorn::app::programs::installed
