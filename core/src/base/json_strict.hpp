#pragma once
// JSON reading without exceptions. The strict form refuses an object that names one key twice,
// for formats where a repeated key would make the reading ambiguous.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/wiped_json.hpp"

namespace velorn {

// Refuse: a repeated key anywhere fails the text. NullRecord: for files that are lists of records
// (`{"list": [record, ...]}`), a value two levels down that holds a repeated key anywhere inside it
// becomes null, so the reader sets that record aside alone; a repeated key higher up fails the text.
enum class DuplicateKeys { Allow, Refuse, NullRecord };

// Parses `text`; errors have code "invalid_json" with the parser's position in the detail, or
// "duplicate_key" with the key when `dup` is Refuse or NullRecord.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys dup = DuplicateKeys::Allow);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                  DuplicateKeys dup = DuplicateKeys::Allow);
// The same into JSON whose texts are wiped when released (a document carrying a credential).
Result<WipedJson> parse_wiped_json(std::string_view text, DuplicateKeys dup = DuplicateKeys::Allow);

}  // namespace velorn
