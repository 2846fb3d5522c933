#pragma once
// The background manager: which installed extensions have a background host, within the running
// maximum; starts and stops hosts until the running set matches, and in the same pass withdraws global
// shortcuts and device handles from extensions that lost the right to them. Also the status command's
// view and the end of every host at exit.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/src/ext/background/host.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::uint32_t k_bg_max_default = 20;
inline constexpr std::uint32_t k_bg_max_limit = 50;
// How long a new version waits for the old host to end before the old one is reported stuck.
inline constexpr std::chrono::seconds k_bg_stop_wait{10};

// The manager's own state, one per application.
class BgManagerState {
  public:
    std::atomic<std::uint32_t> max{k_bg_max_default};
    std::once_flag scheduler_started;

    // Live host threads, so that the exit can end them before the application goes.
    std::mutex hosts_mutex;  // guards the three below
    std::condition_variable hosts_changed;
    std::vector<std::weak_ptr<BgHostLink>> links;
    std::size_t live = 0;
    bool closing = false;
};

// The running maximum: 0 gives 1, more than 50 gives 50. Whether the stored value changed.
bool ext_bg_set_max(BgManagerState& state, std::uint32_t max);

// The pass. Any thread; never with the extension state's, the shortcut registry's or the device
// table's lock held. Does nothing before the manager is set up or after the exit began.
void ext_bg_reconcile(lib::App& app);

// ext_bg_status: {id: {running, error, startedAt}} for every entry of the table.
nlohmann::ordered_json ext_bg_status_json(lib::App& app);

// At exit: stops every host, ends the script code they run and waits (bounded) for their threads.
void ext_bg_stop_all(lib::App& app);

// Registers the manager's state (at setup).
void ext_bg_setup(lib::App& app);

}  // namespace velorn::app::ext
