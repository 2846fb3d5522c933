#pragma once
// When the current period of a trigger schedule began, in the process's local time zone.

#include <cstdint>
#include <optional>

#include "core/src/ext/checks.hpp"

namespace velorn::app::ext {

// The slot of `schedule` at `now` (Unix seconds): every N minutes and hourly on the Unix epoch's grid;
// daily and weekly at the local time of today (or of the last such weekday), a day (a week) earlier
// when that is still ahead. None when that local time does not exist that day (a clock change gap);
// a local time that occurs twice gives the earlier instant.
std::optional<std::int64_t> ext_bg_slot(const core::ext::TriggerSchedule& schedule, std::int64_t now);

}  // namespace velorn::app::ext
