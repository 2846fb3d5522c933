#pragma once
// Reading a reply record from JSON: an object member by member by name, or an array position by
// position in the record's field order. Unknown members are ignored; an array longer than the record,
// a missing required member, or a member of the wrong type is an error whose text names the field.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::link::api {

enum class Presence {
    Required,     // absent is an error (null only where the reader takes null)
    Optional,     // absent or null: none
    DefaultList,  // absent: empty; null is an error
};

struct FieldSpec {
    std::string_view name;
    Presence presence;
    // Reads the present value into the record; returns the error text for a value of the wrong type.
    std::function<Result<>(const nlohmann::json&)> read;
};

Result<> read_record(const nlohmann::json& value, const std::vector<FieldSpec>& fields);

// Typed member readers.
Result<std::string> json_string(const nlohmann::json& v);
Result<std::int64_t> json_i64(const nlohmann::json& v);
Result<std::uint64_t> json_u64(const nlohmann::json& v);
Result<bool> json_bool(const nlohmann::json& v);
Result<std::vector<std::string>> json_string_list(const nlohmann::json& v);

}  // namespace velorn::core::link::api
