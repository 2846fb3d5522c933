#pragma once
// The timings the application's environment uses: set by main before the link starts (shorter waits
// for an instance under `--automation`); the defaults otherwise.

#include "core/src/link/connect/connect_env.hpp"

namespace velorn::core::link::connect {

void set_default_connect_timings(ConnectTimings timings);

}  // namespace velorn::core::link::connect
