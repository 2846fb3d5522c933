#pragma once
// The background sync loop: about once a second it keeps the folder watches in step, collects the paths
// that have been quiet for 3 s, runs the push pass for them (or a full scan every 600 s, or after the
// watcher lost events), re-checks a full storage every 300 s, sends a heartbeat every 60 s, runs the
// pull pass every 60 s or on request, and publishes the status. Push and pull never overlap: both run on
// the loop's own thread ("velorn-sync"), which also does their hashing and disk work.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/src/sync/watcher.hpp"

namespace velorn::core::sync {

class SyncState;

inline constexpr std::chrono::seconds k_settle_time{3};
inline constexpr std::chrono::seconds k_full_scan_every{600};
inline constexpr std::chrono::seconds k_heartbeat_every{60};
inline constexpr std::chrono::seconds k_pull_every{60};
inline constexpr std::chrono::seconds k_cycle_wait{1};
inline constexpr std::chrono::seconds k_paused_wait{5};

using WatcherFactory = std::function<Result<std::unique_ptr<FolderWatcher>>(WatchHandler)>;

// The paths of failed pushes the loop keeps for the next push at most (a lasting failure, such as
// deletions held while a root's drive is away, would grow them without end).
inline constexpr std::size_t k_unsent_paths_max = 4096;

class SyncLoop {
public:
    // Creates the watcher (the loop runs without one when that fails); every timer starts due.
    SyncLoop(SyncState& state, std::uint64_t epoch, std::uint64_t generation,
             const WatcherFactory& make_watcher = make_inotify_watcher);
    ~SyncLoop();

    // One cycle. Returns the wait before the next one, or none when the loop ends.
    std::optional<std::chrono::nanoseconds> run_cycle();

    const std::set<std::filesystem::path>& watched() const { return m_watched; }
    const std::set<std::filesystem::path>& mirror_watched() const { return m_mirror_watched; }
    // Past this many paths of failed pushes the loop keeps none and leaves them to the next full scan.
    void set_unsent_bound(std::size_t bound) { m_unsent_bound = bound; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    void refresh_watches();
    void drain_events();
    std::vector<std::filesystem::path> take_settled();
    void recheck_quota(bool& full_scan_due);
    void heartbeat();
    // False when the device was revoked: the loop ends.
    bool push(std::optional<std::vector<std::filesystem::path>> changed);
    bool pull(bool first_for_mirrors);

    SyncState& m_state;
    const std::uint64_t m_epoch;
    const std::uint64_t m_generation;
    std::shared_ptr<ChangeChannel> m_channel;
    std::unique_ptr<FolderWatcher> m_watcher;
    std::set<std::filesystem::path> m_watched;
    std::set<std::filesystem::path> m_mirror_watched;
    // What a failed push was to send: its paths go with the next push, and after a failed full scan the
    // status keeps its error until a full scan succeeds, so a later push of other files neither leaves
    // them behind nor shows "idle" over them.
    std::set<std::filesystem::path> m_unsent;
    bool m_scan_unsent = false;
    std::size_t m_unsent_bound = k_unsent_paths_max;
    TimePoint m_last_full_scan;
    TimePoint m_last_pull;
    TimePoint m_last_heartbeat;
};

// The body of the loop thread: cycles until the loop ends, waiting between cycles for the wake signal.
void run_sync_loop(SyncState& state, std::uint64_t epoch, std::uint64_t generation);

}  // namespace velorn::core::sync
