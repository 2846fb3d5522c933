#pragma once
// idle.watch and idle.unwatch: watchers of the user's idle time, one monitor thread for all of them
// ("ext-idle", a pass every 2 s while watchers exist). Changes go to the windows as "ext:idle"; a
// background script's watcher lasts only while its background runs (this build runs none, so such a
// watcher goes at the next pass).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/sysperm/sysperm_state.hpp"

namespace velorn::app::ext {

inline constexpr std::uint64_t k_idle_threshold_min = 60;
inline constexpr std::uint64_t k_idle_threshold_max = 86400;
inline constexpr std::size_t k_idle_watchers_max = 16;

// Blocking (reads the idle time): run it on the blocking pool. {idle} or the method's error.
BridgeOutcome idle_watch(lib::App& app, SyspermState& state, const InstallEntry& entry, const nlohmann::ordered_json& args,
                         bool background);

// Removes the extension's watchers, or only `owner`'s; the others keep their order.
void idle_watchers_remove(SyspermState& state, const std::string& ext_id, const std::optional<std::string>& owner);

// Starts the monitor unless it runs.
void idle_monitor_start(lib::App& app, SyspermState& state);

}  // namespace velorn::app::ext
