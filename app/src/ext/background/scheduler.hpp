#pragma once
// The trigger scheduler: every 30 seconds it sends "schedule" {schedule, at} to running hosts whose
// manifest schedules began a new slot since the one that last fired. The fired slots are kept in
// local.json ("lastRun"), so a slot that passed while the application was closed fires once later.

#include <chrono>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::chrono::seconds k_bg_scheduler_period{30};

// Spawns the scheduler's task on the application's runtime: a pass at once, then one per period.
void ext_bg_scheduler_start(lib::App& app);
// One pass at the application clock's wall time. Any thread, without the extension state's lock.
void ext_bg_scheduler_pass(lib::App& app);

}  // namespace velorn::app::ext
