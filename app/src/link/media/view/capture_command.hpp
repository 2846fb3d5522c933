#pragma once
// `link_view_capture`: the main window's view hands its input to the local capture of the keyboard and
// mouse sharing ("on" true) and takes it back ("on" false).

#include <nlohmann/json.hpp>
#include <optional>

#include "app/src/lib/command_table.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::link::media::view {

// The view window's rectangle: an object {x, y, w, h} or an array of four integers, each within 32
// bits, with w and h in 1..32768 and x + w, y + h within 32 bits too; "bad_rect" otherwise.
Result<std::array<std::int32_t, 4>> view_capture_rect(const std::optional<nlohmann::json>& value);
// The monitor id: a text of 1 to 128 bytes (or a list of 1 to 128 such texts, its first taken);
// "bad_monitors" otherwise.
Result<std::string> view_capture_monitor(const std::optional<nlohmann::json>& value);

void register_view_capture_command(lib::CommandTable& table);

}  // namespace velorn::app::link::media::view
