#include "app/src/ext/background/slots.hpp"

#include <chrono>
#include <ctime>
#include <variant>

namespace velorn::app::ext {
namespace {

struct LocalDate {
    int year;
    unsigned month;  // 1..12
    unsigned day;
};

std::optional<std::tm> local_tm(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm out{};
    if (!localtime_r(&tt, &out)) return std::nullopt;
    return out;
}

// The instant of a local date and time, checked by turning it back: none in a gap, the earlier of two.
std::optional<std::int64_t> resolve_local(const LocalDate& d, unsigned hour, unsigned minute) {
    std::optional<std::int64_t> best;
    for (int dst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = d.year - 1900;
        tm.tm_mon = static_cast<int>(d.month) - 1;
        tm.tm_mday = static_cast<int>(d.day);
        tm.tm_hour = static_cast<int>(hour);
        tm.tm_min = static_cast<int>(minute);
        tm.tm_isdst = dst;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) continue;
        auto back = local_tm(t);
        if (!back || back->tm_year != d.year - 1900 || back->tm_mon != static_cast<int>(d.month) - 1 ||
            back->tm_mday != static_cast<int>(d.day) || back->tm_hour != static_cast<int>(hour) ||
            back->tm_min != static_cast<int>(minute))
            continue;
        if (!best || t < *best) best = t;
    }
    return best;
}

std::optional<LocalDate> local_date(std::int64_t now, unsigned& monday_index) {
    auto tm = local_tm(now);
    if (!tm) return std::nullopt;
    monday_index = static_cast<unsigned>((tm->tm_wday + 6) % 7);
    return LocalDate{tm->tm_year + 1900, static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday)};
}

LocalDate days_before(const LocalDate& d, unsigned days) {
    using namespace std::chrono;
    const sys_days day = sys_days(year_month_day(year(d.year), month(d.month), std::chrono::day(d.day))) - std::chrono::days(days);
    const year_month_day ymd(day);
    return LocalDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::int64_t floor_to(std::int64_t now, std::int64_t step) {
    std::int64_t r = now % step;
    if (r < 0) r += step;
    return now - r;
}

}  // namespace

std::optional<std::int64_t> ext_bg_slot(const core::ext::TriggerSchedule& schedule, std::int64_t now) {
    using namespace core::ext;
    if (const auto* every = std::get_if<EveryMinutes>(&schedule)) {
        if (every->minutes == 0) return std::nullopt;
        return floor_to(now, static_cast<std::int64_t>(every->minutes) * 60);
    }
    if (std::holds_alternative<Hourly>(schedule)) return floor_to(now, 3600);
    unsigned weekday = 0;
    auto today = local_date(now, weekday);
    if (!today) return std::nullopt;
    if (const auto* daily = std::get_if<Daily>(&schedule)) {
        if (daily->at.hour > 23 || daily->at.minute > 59) return std::nullopt;
        auto at = resolve_local(*today, daily->at.hour, daily->at.minute);
        if (!at) return std::nullopt;
        return *at > now ? *at - 86'400 : *at;
    }
    const auto& weekly = std::get<Weekly>(schedule);
    if (weekly.at.hour > 23 || weekly.at.minute > 59 || weekly.day > 6) return std::nullopt;
    const LocalDate day = days_before(*today, (weekday + 7 - weekly.day) % 7);
    auto at = resolve_local(day, weekly.at.hour, weekly.at.minute);
    if (!at) return std::nullopt;
    return *at > now ? *at - 604'800 : *at;
}

}  // namespace velorn::app::ext
