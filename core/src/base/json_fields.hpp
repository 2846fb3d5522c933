#pragma once
// Reading a record out of a JSON value field by field, with the messages the link's readers report:
// "missing field `k`", "invalid type: <found>, expected a string", "invalid value: integer `n`,
// expected u16", "invalid length n, expected struct R with k elements", "unknown variant `x`, expected
// one of ...". A record comes as an object (unknown members skipped) or as an array in field order.

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velorn {

enum class FieldType {
    Str,     // a string
    OptStr,  // a string, or absent / null
    I64,     // an integer in the signed 64-bit range
    OptU16,  // an integer 0..65535, or absent / null
    Enum,    // one of `names`
    Any,     // any value, null included; present
};

struct JsonField {
    std::string_view key;
    FieldType type;
    std::span<const std::string_view> names = {};  // Enum
};

// How a value is named in a message: null, boolean `true`, integer `5`, floating point `7.0`,
// string "x", sequence, map.
std::string json_found(const nlohmann::json& value);

// The fields' values in declaration order (null for an absent optional field), or the message of the
// first problem: members in the object's order, then the first required field missing.
std::variant<std::vector<nlohmann::json>, std::string> read_json_fields(const nlohmann::json& value,
                                                                        std::string_view record,
                                                                        std::span<const JsonField> fields);

// The string `member` of each object in the array `list` of `value`, in order; anything else is passed over.
std::vector<std::string> json_member_strings(const nlohmann::ordered_json& value, std::string_view list,
                                             std::string_view member);

}  // namespace velorn
