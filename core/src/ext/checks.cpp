#include "core/src/ext/checks.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/src/base/utf8.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/ext/text_rules.hpp"

namespace velorn::core::ext {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every byte lower-case, a digit, "-" or (when allowed) "_"; first byte a letter or digit when asked.
bool id_part_ok(std::string_view s, std::size_t min, std::size_t max, bool underscore, bool alnum_first) {
    if (s.size() < min || s.size() > max) return false;
    if (alnum_first && !lower_or_digit(s.front())) return false;
    for (const char c : s)
        if (!lower_or_digit(c) && c != '-' && !(underscore && c == '_')) return false;
    return true;
}

// An unsigned 32-bit decimal number, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32_plus(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// The text split at runs of Unicode white space.
std::vector<std::string_view> schedule_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t c = utf8_scalar_at(text, i, len);
        const bool space = c != k_not_scalar && is_unicode_space(c);
        if (space && start != std::string_view::npos) {
            tokens.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

constexpr std::array<std::string_view, 7> k_week_days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

}  // namespace

bool ext_id_ok(std::string_view id) {
    const auto dot = id.find('.');
    if (dot == std::string_view::npos) return false;
    return id_part_ok(id.substr(0, dot), 2, 32, true, false) &&
           id_part_ok(id.substr(dot + 1), 2, 40, false, true);
}

bool program_id_ok(std::string_view id) {
    const auto dot = id.find('.');
    if (dot == std::string_view::npos) return false;
    return id_part_ok(id.substr(0, dot), 2, 40, true, true) &&
           id_part_ok(id.substr(dot + 1), 2, 64, false, true);
}

std::optional<SemVer> parse_semver(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    std::size_t n = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (n == 3 || part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        std::uint64_t v = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        parts[n++] = v;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n != 3) return std::nullopt;
    return SemVer{parts[0], parts[1], parts[2]};
}

std::optional<TimeOfDay> parse_hh_mm(std::string_view text) {
    if (text.size() != 5) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = parse_u32_plus(text.substr(0, colon));
    const auto minute = parse_u32_plus(text.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return TimeOfDay{*hour, *minute};
}

std::optional<TriggerSchedule> parse_trigger_schedule(std::string_view text) {
    const auto t = schedule_tokens(text);
    if (t.size() == 1 && t[0] == "hourly") return Hourly{};
    if (t.size() == 2 && t[0] == "every") {
        if (t[1].size() < 2 || t[1].back() != 'm') return std::nullopt;
        const auto minutes = parse_u32_plus(t[1].substr(0, t[1].size() - 1));
        if (!minutes || *minutes < 15 || *minutes > 1440) return std::nullopt;
        return EveryMinutes{*minutes};
    }
    if (t.size() == 2 && t[0] == "daily") {
        if (auto at = parse_hh_mm(t[1])) return Daily{*at};
        return std::nullopt;
    }
    if (t.size() == 3 && t[0] == "weekly") {
        for (std::uint32_t day = 0; day < k_week_days.size(); ++day) {
            if (k_week_days[day] != t[1]) continue;
            if (auto at = parse_hh_mm(t[2])) return Weekly{day, *at};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool title_text_ok(const Text& title) { return text_within(title, 40); }

}  // namespace velorn::core::ext
