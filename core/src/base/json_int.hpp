#pragma once
// An integer JSON value in the signed 64-bit range, whichever of the two integer kinds the parser
// gave it (a non-negative number parses as unsigned).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace velorn {

// The value; none for a fraction, a non-number, or an unsigned value above INT64_MAX.
std::optional<std::int64_t> json_int64(const nlohmann::json& v);
std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& v);

}  // namespace velorn
