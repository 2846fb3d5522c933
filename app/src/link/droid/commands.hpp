#pragma once
// `link_droid_status`: the link status of every phone the companion has touched (main window only).

#include <memory>

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::droid {

void register_droid_commands(lib::CommandTable& table);

// Makes the companion for this application (its device list, keys and events) and starts its loop.
void droid_start(const std::shared_ptr<lib::App>& app);

}  // namespace velorn::app::link::droid
