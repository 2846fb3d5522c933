#pragma once
// The remote view's commands on a running view: `link_view_stop`, `link_view_input`,
// `link_view_size`, `link_view_keys_grab` and `link_view_capture`.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link::media::view {

void register_view_commands(lib::CommandTable& table);

}  // namespace velorn::app::link::media::view
