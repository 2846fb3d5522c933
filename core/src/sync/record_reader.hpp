#pragma once
// Strict reading of JSON records: exact key names, unknown keys skipped, a missing required key or a
// value of the wrong type refuses the whole record. Integers must be written without fraction or
// exponent and fit their type. Repeated keys are refused by the strict parser before this runs.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::sync::rec {

using Json = nlohmann::ordered_json;

// Every failure here has the code "invalid_record" and the reader's words in the detail.
Result<std::int64_t> as_i64(const Json& v);
Result<std::uint32_t> as_u32(const Json& v);
Result<bool> as_bool(const Json& v);
Result<std::string> as_string(const Json& v);

enum class Presence {
    Required,  // missing: "missing field `key`"
    Optional,  // missing: on_missing runs
};

struct Field {
    std::string_view key;
    Presence presence;
    std::function<Result<>(const Json&)> read;
    std::function<void()> on_missing;  // may be empty
};

struct RecordShape {
    std::string_view name;              // "SyncConfig", for the array form's length error
    bool allow_array = false;           // the record may be an array of its values in field order
    std::size_t min_array_values = 0;   // values an array form must hold
};

// Reads `v` as an object, or as an array when the shape allows it. Missing required keys are
// reported in field order.
Result<> read_record(const Json& v, const RecordShape& shape, std::span<const Field> fields);

// "string \"42\"", "floating point `12.0`", "null", ... for error texts.
std::string describe(const Json& v);

// Reads a JSON array element by element with `read_one`; one bad element refuses the list.
template <class T, class F>
Result<std::vector<T>> read_list(const Json& v, F read_one) {
    if (!v.is_array()) return fail("invalid_record", "invalid type: " + describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(VL_TRY(read_one(element)));
    return out;
}

}  // namespace velorn::core::sync::rec
