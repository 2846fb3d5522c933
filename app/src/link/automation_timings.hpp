#pragma once
// Shorter link waits for an instance driven by WebDriver (`--automation` only): end-to-end tests check
// the outcome of a wait that runs out without sitting through the product's full time. The variable
// VELORN_AUTOMATION_TIMINGS holds space-separated `name=ms` entries; names: accept_wait (the wait for
// the peer's acceptance), silence (no frame for longer closes a session), tick (the session driver's
// period). Never read without `--automation`.

#include <chrono>
#include <optional>
#include <string_view>

namespace velorn::app::link {

inline constexpr const char* k_automation_timings_env = "VELORN_AUTOMATION_TIMINGS";

struct AutomationTimings {
    std::optional<std::chrono::milliseconds> accept_wait;
    std::optional<std::chrono::milliseconds> silence;
    std::optional<std::chrono::milliseconds> tick;
};

// The entries of `text`; none when an entry is malformed, unknown or not a positive count.
std::optional<AutomationTimings> parse_automation_timings(std::string_view text);

}  // namespace velorn::app::link
