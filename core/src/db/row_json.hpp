#pragma once
// Result cells as the page's JSON: an integer a JavaScript number cannot hold exactly (outside
// ±(2^53−1)) travels as its decimal text, so two neighbouring ids never read back as one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velorn::core::db {

inline constexpr std::int64_t k_max_exact_integer = (std::int64_t{1} << 53) - 1;

nlohmann::ordered_json exact_integer(std::int64_t v);
nlohmann::ordered_json exact_integer(std::uint64_t v);

// One row as PostgreSQL's to_json renders it. Integers follow the rule above, also those beyond 64
// bits; other numbers become doubles. A text that does not parse (a number beyond the double range
// included) gives null. A key given twice keeps its first place and its last value.
nlohmann::ordered_json parse_pg_row(std::string_view text);

}  // namespace velorn::core::db
