#pragma once
// Readers of a job's `args`: any value that is not an object reads as an object without members.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::agent::jobs {

// A JSON integer within the signed 64-bit range, or a text of an optional sign and decimal digits only
// within that range; anything else (fractions, exponents, blanks, booleans) none.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

// A string member, or none when absent or not a string.
std::optional<std::string> job_arg_str(const nlohmann::json& args, std::string_view name);

// An integer member, read with json_i64.
std::optional<std::int64_t> agent_arg_i64(const nlohmann::json& args, std::string_view name);

}  // namespace velorn::app::agent::jobs
