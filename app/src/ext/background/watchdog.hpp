#pragma once
// The one watchdog of the process's background hosts. The engine polls no clock, so a thread looks at
// every registered host each tick (50 ms) and asks the engine of a host whose script code runs to
// consult its interrupt handler, which ends code past its budget since the last resume and code whose
// memory outside the heap passed its cap. It waits without a tick while no
// host is registered.

#include "app/src/ext/background/js/engine.hpp"

namespace velorn::app::ext {

inline constexpr int k_bg_watchdog_tick_ms = 50;

// The host thread registers its engine once made and removes it before the engine goes; after
// bg_watchdog_remove has returned the watchdog no longer touches it.
void bg_watchdog_add(JsControl& control, JsEngine& engine);
void bg_watchdog_remove(JsControl& control);

}  // namespace velorn::app::ext
