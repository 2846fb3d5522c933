#pragma once
// Where the indicator window goes: its saved position, kept when it lies wholly on a monitor (and not
// in the monitor's top strip), else the bottom right of the primary monitor. The position file
// `link_indicator.json` holds {"x","y","kx","ky"}; "kx" and "ky" are kept as read.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::app::link::indicator {

struct IndicatorPosition {
    std::optional<int> x, y, kx, ky;
};

// A missing, unreadable or malformed file reads as all absent; an array [x, y, kx, ky] is read too.
IndicatorPosition indicator_position_read(const std::filesystem::path& file);
// Written atomically in the member order x, y, kx, ky; a failure is dropped.
void indicator_position_write(const std::filesystem::path& file, const IndicatorPosition& position);

// The window's physical position for an inner size of `width` x 36 logical pixels; none without monitors.
std::optional<std::pair<int, int>> indicator_place(std::vector<shell::MonitorInfo> monitors,
                                                   const IndicatorPosition& saved, int width);

}  // namespace velorn::app::link::indicator
