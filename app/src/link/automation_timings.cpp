#include "app/src/link/automation_timings.hpp"

#include <charconv>

namespace velorn::app::link {

std::optional<AutomationTimings> parse_automation_timings(std::string_view text) {
    AutomationTimings out;
    while (!text.empty()) {
        const auto space = text.find(' ');
        const auto entry = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto name = entry.substr(0, eq);
        const auto digits = entry.substr(eq + 1);
        long long ms = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        if (ec != std::errc{} || end != digits.data() + digits.size() || ms <= 0) return std::nullopt;
        const std::chrono::milliseconds value{ms};
        if (name == "accept_wait") {
            out.accept_wait = value;
        } else if (name == "silence") {
            out.silence = value;
        } else if (name == "tick") {
            out.tick = value;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace velorn::app::link
