#include "app/src/link/indicator/page.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/net/url.hpp"

namespace velorn::app::link::indicator {
namespace {

constexpr std::size_t k_short_name_chars = 28;

std::string scope_text(std::uint8_t code) {
    return std::string(core::link::audit::scope_name(static_cast<core::link::audit::ConsentScope>(code)));
}

// Shown as JSON text that can never break out of a script: ASCII only, bad UTF-8 replaced.
std::string ascii_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string indicator_short_name(std::string_view name) { return dialog_text_cut(name, k_short_name_chars); }

std::string indicator_text(const std::vector<IndicatorRow>& rows, bool english) {
    std::string names;
    if (rows.size() == 1) {
        names = indicator_short_name(rows[0].name);
    } else if (rows.size() == 2) {
        names = indicator_short_name(rows[0].name) + ", " + indicator_short_name(rows[1].name);
    } else if (rows.size() > 2) {
        names = fmt::format("{} +{}", indicator_short_name(rows[0].name), rows.size() - 1);
    }
    return std::string(english ? "Remotely connected" : "Uzaktan bağlı") + ": " + names;
}

std::vector<std::uint8_t> indicator_scopes(const std::vector<IndicatorRow>& rows) {
    std::vector<std::uint8_t> all;
    for (const auto& r : rows) all.insert(all.end(), r.scopes.begin(), r.scopes.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

double indicator_width(std::string_view text, std::size_t scopes) {
    const double w = 108.0 + 7.2 * static_cast<double>(char_count(text)) + 20.0 * static_cast<double>(scopes);
    return std::clamp(w, 220.0, 460.0);
}

nlohmann::ordered_json indicator_page_state(const std::vector<IndicatorRow>& rows) {
    const bool english = lib::ui_english();
    nlohmann::ordered_json scopes = nlohmann::ordered_json::array();
    for (auto code : indicator_scopes(rows)) scopes.push_back(scope_text(code));
    const auto chord = emergency::k_chord_text;
    return {{"text", indicator_text(rows, english)},
            {"stop", english ? "Stop" : "Durdur"},
            {"scopes", std::move(scopes)},
            {"tip", english ? fmt::format("Stop: {} or this button", chord)
                            : fmt::format("Durdur: {} ya da bu düğme", chord)}};
}

std::string indicator_percent_encode(std::string_view text) { return core::net::percent_encode(text); }

std::string indicator_page_url(const nlohmann::ordered_json& state) {
    return lib::app_url("link-indicator.html?s=" + indicator_percent_encode(ascii_json(state)));
}

std::string indicator_update_script(const nlohmann::ordered_json& state) {
    return "window.__vl&&window.__vl(" + ascii_json(state) + ")";
}

}  // namespace velorn::app::link::indicator
