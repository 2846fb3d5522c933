#pragma once
// `link_screen_map_get` and `link_screen_map_set`: a device's monitor map with the status around it.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link::media::screen::map {

void register_screen_map_commands(lib::CommandTable& table);

}  // namespace velorn::app::link::media::screen::map
