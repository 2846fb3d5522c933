#pragma once
// The small format checks that ids, versions, times and schedules from manifests, records, the
// service and the front end go through. All pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace velorn::core::ext {

struct Text;

// "<publisher>.<name>": publisher 2-32 bytes of a-z 0-9 _ -, name 2-40 bytes of a-z 0-9 -, the name
// starting with a letter or digit.
bool ext_id_ok(std::string_view id);
// Like an extension id with wider limits (publisher 2-40, name 2-64), both starting with a letter or
// digit.
bool program_id_ok(std::string_view id);

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const SemVer&) const = default;
};
// Exactly "x.y.z" of decimal numbers without leading zeros, each within 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

struct TimeOfDay {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const TimeOfDay&) const = default;
};
// "HH:MM" in exactly five bytes; hour below 24, minute below 60.
std::optional<TimeOfDay> parse_hh_mm(std::string_view text);

// When a background script is woken: "every <N>m" (15-1440), "hourly", "daily HH:MM",
// "weekly <mon..sun> HH:MM".
struct EveryMinutes {
    std::uint32_t minutes = 0;
    bool operator==(const EveryMinutes&) const = default;
};
struct Hourly {
    bool operator==(const Hourly&) const = default;
};
struct Daily {
    TimeOfDay at;
    bool operator==(const Daily&) const = default;
};
struct Weekly {
    std::uint32_t day = 0;  // 0 = Monday .. 6 = Sunday
    TimeOfDay at;
    bool operator==(const Weekly&) const = default;
};
using TriggerSchedule = std::variant<EveryMinutes, Hourly, Daily, Weekly>;
std::optional<TriggerSchedule> parse_trigger_schedule(std::string_view text);

// A page or contribution title: `tr` not blank and at most 40 characters, `en` at most 40.
bool title_text_ok(const Text& title);

}  // namespace velorn::core::ext
