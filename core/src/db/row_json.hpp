#pragma once
// Result cells as the page's JSON: an integer a JavaScript number cannot hold exactly (outside
// ±(2^53−1)) travels as its decimal text, so two neighbouring ids never read back as one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::db {

inline constexpr std::int64_t k_max_exact_integer = (std::int64_t{1} << 53) - 1;

nlohmann::ordered_json exact_integer(std::int64_t v);
nlohmann::ordered_json exact_integer(std::uint64_t v);

// One row as PostgreSQL's to_json renders it. Integers follow the rule above, also those beyond 64
// bits; other numbers become doubles. A text that does not parse (a number beyond the double range
// included, or values nested past `k_json_max_depth`) gives null. A key given twice keeps its first
// place and its last value.
nlohmann::ordered_json parse_pg_row(std::string_view text);

// Whether no key holds a quote, a backslash or a control character (their text needs no escape).
bool pg_plain_keys(const std::vector<std::string>& keys);
// Appends what `parse_pg_row(text)` would write, without building it, when the text is a flat object
// whose keys are `keys` in order (plain keys, see above), with no white space and no escape that
// writing would change. False, with `out` as it was, for any other text.
bool append_pg_row_plain(std::string& out, std::string_view text, const std::vector<std::string>& keys);

}  // namespace velorn::core::db
