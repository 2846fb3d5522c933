#pragma once
// What the indicator window shows: its text, its width and the page state handed to its page, in the
// address at creation and through the page function afterwards.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/link/indicator/rows.hpp"

namespace velorn::app::link::indicator {

inline constexpr int k_indicator_height = 36;  // logical pixels

// The name up to 28 characters, else its first 28 and "…", as dialog_text shows it: no bidi,
// invisible or control character of a peer's name can reorder, hide or fake the rest of the line.
std::string indicator_short_name(std::string_view name);
// "Remotely connected: A", "…: A, B", "…: A +2" (Turkish header unless `english`).
std::string indicator_text(const std::vector<IndicatorRow>& rows, bool english);
// Every feature code of every row, ascending, each once.
std::vector<std::uint8_t> indicator_scopes(const std::vector<IndicatorRow>& rows);
// 108 + 7.2 per character of the text + 20 per scope, kept within 220..460 logical pixels.
double indicator_width(std::string_view text, std::size_t scopes);

// {"text","stop","scopes","tip"} in the current interface language.
nlohmann::ordered_json indicator_page_state(const std::vector<IndicatorRow>& rows);
// Every byte but ASCII letters, digits and "-._~" as %XX.
std::string indicator_percent_encode(std::string_view text);
// The page's address: "link-indicator.html?s=" and the encoded state, under the application's origin.
std::string indicator_page_url(const nlohmann::ordered_json& state);
// The script that hands the page a new state. The JSON is written in ASCII only, so that no text of a
// peer (U+2028 and U+2029 included) can end the literal or the statement it sits in.
std::string indicator_update_script(const nlohmann::ordered_json& state);

}  // namespace velorn::app::link::indicator
