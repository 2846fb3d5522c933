#pragma once
// What the device-link features need before the first link session: the core gets the application's
// runtime and environment object, then the link registry, hooks, services and subscriptions follow.

#include <cstdint>
#include <memory>

#include "platform/include/volumes.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::startup {

// A managed state: what the link services started for this application, to stop when it stops.
struct LinkServicesRun {
    std::uint64_t caps_publisher = 0;  // 0: another application's publisher runs
};

// Offers the application's runtime and environment object to the core; a second call changes nothing.
// The environment holds the application weakly.
void core_host_install(const std::shared_ptr<lib::App>& app);

// Runs once, from the setup hook, after every managed state is registered. `volumes`: where the
// drive watcher finds removable drives (none: no watcher).
void link_services_start(const std::shared_ptr<lib::App>& app, std::shared_ptr<platform::Volumes> volumes);

// The application stops (its exit, or its end without one): the capability publisher ends and the
// core's environment object of this application is withdrawn. Later calls do nothing.
void link_services_stop(lib::App& app);

}  // namespace velorn::app::startup
