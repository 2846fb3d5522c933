#pragma once
// The shared state of the sync engine, one per process: the sync record behind one lock (short sections
// only, never across a request, a wait or a pass), the wake signal, the pull-now flag, the event sink,
// and the process-wide values beside them (sync generation, policy switch, quota marker, throttle,
// commit lock). Commands and the loop share it; the loop thread it starts is owned here.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/config.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/device_key_store.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/quota.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/sync/status.hpp"
#include "core/src/sync/throttle.hpp"

namespace velorn::core::sync {

// Everything under the sync record's lock.
struct SyncRecord {
    SyncConfig config;
    std::filesystem::path folder;  // holds config.json and index.db; empty while no user is bound
    secret_store::SecretText session_token;  // memory only; empty: the application's service access is asked
    std::string api_base;          // memory only; empty: the application's service access is asked
    // The user's sign-outs this run: a command given the token before one does not store it after it.
    std::uint64_t sign_outs = 0;
    std::vector<std::string> ignore_rules;
    bool running = false;
    SyncStatusRec status;
    std::vector<ConflictRec> conflicts;
    DeviceNames device_folder_names;
    std::map<std::int64_t, std::vector<RootCfg>> device_roots;
    // Local path -> time of the last watcher event for it.
    std::map<std::filesystem::path, std::chrono::steady_clock::time_point> pending_changes;
    // Set when the watcher lost events (its queue overflowed): the next push is a full scan.
    bool full_scan_requested = false;
    // Moves on each time `lastSeq` is set back to 0 (restart_change_feed); a pull page started before
    // a restart does not write its own position over it.
    std::uint64_t feed_restarts = 0;
    // The `lastSeq` at which the last pull found the service's own latest sequence below it (its data
    // went back, or a passing fault): a second pass that finds it so again reads the feed anew.
    std::optional<std::int64_t> feed_behind_at;
    // The deletions the last push held back, as the user was told of them ("deletes_held").
    std::vector<HeldDeletes> held_deletes;
    // Set by a rescan from `held_deletes`: the pushes commit those deletions, and only those, until one
    // gets them to the service.
    std::vector<HeldDeletes> confirmed_holds;
    // The same for deletions from the service that the last pull held back, and their confirmation.
    std::vector<HeldDeletes> pull_held_deletes;
    std::vector<HeldDeletes> pull_confirmed_holds;
    // How many changes of its pages a pull may leave unapplied before it ends "too_large".
    std::size_t pull_unapplied_max = 10000;  // as k_pull_unapplied_max
    // The folders of each root (its folder's path -> what that led to when the user added the root, or
    // when this run first looked at it, then any empty folder made at that path since): a path that
    // leads elsewhere is not the root (root_identity.hpp). Memory only, for this run.
    std::map<std::string, std::vector<FileId>> root_folders;
    // Each file root's path -> whether it was a link then (the user's choice: followed); one that was
    // not is never read through a link put there since.
    std::map<std::string, bool> file_root_links;
};

// Sets `lastSeq` back to 0 so that the next pull reads the change feed from its beginning. Under the
// record's lock.
inline void restart_change_feed(SyncRecord& r) {
    r.config.last_seq = 0;
    ++r.feed_restarts;
}

// Holds at most one pending wake: a wake given while nobody waits ends the next wait at once.
class WakeSignal {
public:
    void notify();
    // Waits up to `timeout` or until a wake (or stop); true when woken.
    bool wait_for(std::chrono::nanoseconds timeout);
    // Waits `d` without taking a pending wake; false when stopped first, or when `cut` holds (read at
    // every wake).
    bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::function<bool()>& cut = {});
    // Ends every wait from now on (engine shutdown).
    void stop();
    bool stopping() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pending = false;
    bool m_stopping = false;
};

struct SyncStateOptions {
    const Clock* clock = &SystemClock::instance();
    // Events to the front end; defaults to the core's emitter.
    ctx::Emitter emit;
    // The HTTP client every request of the engine goes through (shared with whoever made it).
    std::shared_ptr<net::HttpClient> http;
    // Seals the device key in config.json; none: a set key is never saved.
    std::shared_ptr<KeySealer> sealer;
    // The service's address and credentials when the record holds none; defaults to the core's.
    std::function<std::optional<ctx::ServiceAccess>()> service_access;
    // Whose hosts receive the credentials; the configured service's domain when the state is made.
    std::string service_domain = net::service_domain();
    // Holds the device key in the secret store; none: the key is sealed into config.json.
    std::shared_ptr<DeviceKeyStore> key_store;
};

class SyncState {
public:
    explicit SyncState(SyncStateOptions options = {});
    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;
    // Stops the loop (a running pass is cut at its next request or wait) and joins its thread.
    ~SyncState();

    // Runs `f(record)` under the lock. Keep it short: no request, wait or pass inside.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(m_record);
    }

    const Clock& clock() const { return *m_options.clock; }
    KeySealer* sealer() const { return m_options.sealer.get(); }
    DeviceKeyStore* key_store() const { return m_options.key_store.get(); }
    WakeSignal& wake() { return m_wake; }
    std::atomic<bool>& pull_requested() { return m_pull_requested; }
    std::atomic<std::uint64_t>& generation() { return m_generation; }
    std::atomic<bool>& policy_disabled() { return m_policy_disabled; }
    QuotaMarker& quota() { return m_quota; }
    Throttle& throttle() { return m_throttle; }
    // Held by the push pass's commit phase and the secure-root commands.
    std::mutex& commit_lock() { return m_commit_lock; }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

    // The client from the record (token, base and device credentials), filling what the record lacks
    // from the application's service access (asked before the record is locked). Its requests end
    // with "cancelled" when the state goes away, and when sync is stopped after the client was made.
    Result<SyncClient> client();
    // A client from exactly these inputs (no fallback to the application's access), on the state's HTTP
    // client and service domain. The sync commands' requests end with "cancelled" as the loop's do
    // (`StopCuts::Yes`); another feature that borrows the device's credentials keeps its own.
    enum class StopCuts { Yes, No };
    Result<SyncClient> client_for(const ClientInputs& in, StopCuts cuts = StopCuts::Yes);

    // Saves the configuration into the record's folder. Call under the lock.
    Result<> save_config_locked(const SyncRecord& record) const;

    // Waits `d` unless the engine stops or `client`'s requests are cancelled first (sync stopped since
    // it was made); false when cut short.
    bool sleep_for(std::chrono::nanoseconds d, const SyncClient& client);

    // Starts the sync loop when `running` is clear: sets `running` and the pull-now flag and starts a
    // loop thread with the current generation. A loop still winding down is told to end and the new
    // thread waits for it first, so only one loop runs at a time. False when sync already runs.
    bool start_loop();

    // Clears `running`, moves the generation on, cancels the requests of the clients made before it,
    // wakes the loop and waits until its thread has ended
    // (its pass done, its index connection closed). Not from the loop's own thread.
    void stop_loop_and_wait();

    // For the loop: whether the loop started as `epoch` may run another cycle.
    bool loop_may_run(std::uint64_t epoch, std::uint64_t generation);

private:
    SyncStateOptions m_options;
    mutable std::mutex m_mutex;
    SyncRecord m_record;
    std::uint64_t m_loop_epoch = 0;  // under m_mutex; a newer start ends the older loop

    WakeSignal m_wake;
    std::atomic<bool> m_pull_requested{false};
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<bool> m_policy_disabled{false};
    QuotaMarker m_quota;
    Throttle m_throttle;
    std::mutex m_commit_lock;
    net::CancelToken m_cancel = std::make_shared<std::atomic<bool>>(false);
    // Set when the generation moves on; replaced by a fresh one then. Under m_mutex.
    net::CancelToken m_generation_cancel = std::make_shared<std::atomic<bool>>(false);

    std::mutex m_thread_mutex;
    NamedThread m_loop_thread;  // last: joined before the rest goes
};

// Sync was stopped (the device unlinked, another account bound) or the engine is going since a pass
// read `generation` (SyncState::generation): the pass ends early.
inline bool stopped_since(SyncState& state, std::uint64_t generation) {
    return state.generation().load() != generation || state.wake().stopping();
}

// Status changes as the passes make them: read the quota flag, change the record under the lock,
// apply the quota rule (and "error" in place of "idle" while the last pull left files unapplied), copy,
// unlock, publish `sync:status`.
void update_status(SyncState& state, const std::function<void(SyncStatusRec&)>& change);
void emit_sync_status(const SyncState& state, const SyncStatusRec& status);
void status_begin_upload(SyncState& state, std::size_t files);
void status_begin_download(SyncState& state, std::string_view path);
// A completed pull: idle, or "error" with `unapplied` (the text naming files it could not apply);
// `of_roots`: those files all wait for roots stopped on their own (`SyncStatusRec::root_errors`).
void status_pull_done(SyncState& state, std::int64_t seq, const std::optional<std::string>& unapplied = std::nullopt,
                      bool of_roots = false);
void emit_sync_conflict(const SyncState& state, const ConflictRec& conflict);
// The conflict list keeps at most this many records; a new one past it drops the oldest, with a log.
inline constexpr std::size_t k_conflicts_max = 5000;
void add_conflict(std::vector<ConflictRec>& conflicts, ConflictRec rec);
void emit_sync_changed(const SyncState& state);

// The service removed this device: stop the loop, status "error" with "device_revoked", publish
// `sync:status` then `sync:device-revoked`. Local files, index and configuration stay.
void on_device_revoked(SyncState& state);

// The policy switch ("disabled" exactly when `enabled` is false) and the bandwidth limit; wakes the loop.
void set_sync_policy(SyncState& state, bool enabled, std::uint32_t bandwidth_kbps);

// "2024-03-05T07:08:09Z" from the state's clock.
std::string sync_timestamp_now(const SyncState& state);

}  // namespace velorn::core::sync
