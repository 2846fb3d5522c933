#pragma once
// What the device-link features need before the first link session: the core gets the application's
// runtime and environment object, then the link registry, hooks, services and subscriptions follow.

#include <memory>

#include "platform/include/volumes.hpp"

namespace velorn::app::lib {

class App;

// Offers the application's runtime and environment object to the core; a second call changes nothing.
void core_host_install(App& app);

// Runs once, from the setup hook, after every managed state is registered. `volumes`: where the
// drive watcher finds removable drives (none: no watcher).
void link_services_start(App& app, std::shared_ptr<platform::Volumes> volumes);

}  // namespace velorn::app::lib
