#pragma once
// JSON reading without exceptions. The strict form refuses an object that names one key twice,
// for formats where a repeated key would make the reading ambiguous.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn {

enum class DuplicateKeys { Allow, Refuse };

// Parses `text`; errors have code "invalid_json" with the parser's position in the detail, or
// "duplicate_key" with the key when `dup` is Refuse.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys dup = DuplicateKeys::Allow);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                  DuplicateKeys dup = DuplicateKeys::Allow);

}  // namespace velorn
