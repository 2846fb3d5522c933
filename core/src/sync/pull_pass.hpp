#pragma once
// The pull pass: follow the account's device list and the mirrored devices' roots, then read the change
// feed page by page from the stored sequence number and apply every change to the local trees and the
// index. Each completed page's sequence number is saved, so an interrupted pass resumes after it. Runs
// on the sync thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/sync/config.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/records.hpp"

namespace velorn::core::sync {

class SyncState;
struct SyncRecord;
class SyncClient;

inline constexpr int k_changes_page = 500;
// A page of that many changes (a path and a few numbers each) stays far below this; a larger answer is
// refused before it is held, and parsed at many times its size, in memory.
inline constexpr std::uint64_t k_changes_page_max_bytes = 16 * 1024 * 1024;
inline constexpr const char* k_hash_mismatch_code = "hash_mismatch";
// A change whose place cannot be written now (the root folder gone or looking unmounted, a link or a
// folder in the way, a name the file system refuses, a refused download): kept for another try.
inline constexpr const char* k_pull_later_code = "pull_later";
// A change that can never be applied here (an unsafe path, a deletion whose place is out of reach).
inline constexpr const char* k_pull_skipped_code = "pull_skipped";
// Changes of a pass's pages that it holds as not applied (waiting for another try or skipped): past this
// many the pass ends with "too_large" before it takes more, so one pass cannot fill memory. Tries of
// changes that already wait from earlier passes do not count. The next pass goes on from the page it
// stopped in.
inline constexpr std::size_t k_pull_unapplied_max = 10000;
inline constexpr std::chrono::milliseconds k_pull_retry_first{std::chrono::minutes(1)};
inline constexpr std::chrono::milliseconds k_pull_retry_max{std::chrono::hours(6)};

// The pass. A version whose download does not match its hash, or whose place cannot be written now, is
// skipped and remembered in the index (`pull_retry`); the pass goes on, and a later pass tries it again
// before the changes that came after it once its back-off has passed (a deletion once its root is back). While such versions wait, or when a change of the pass could not be applied,
// the pass ends with the status "error" naming them (and `sync:error` for new ones), never "idle".
// When the feed is restarted (lastSeq set back to 0) during the pass, the pass ends without writing
// its own position.
Result<> sync_pull_pass(SyncState& state);

// The wait before try `attempts` + 1 of a deferred version: one minute, doubling, at most six hours.
std::chrono::milliseconds pull_retry_delay(int attempts);

// A per-change failure (`code` one of the codes above) naming the change's path and why.
Error pull_change_failure(const char* code, const NodeChange& c, std::string_view why);

// What applying one change works with (copies taken for the page).
struct PageContext {
    SyncState& state;
    const SyncClient& client;
    IndexDb& db;
    const SyncConfig& config;
    const DeviceNames& names;
    std::set<std::int64_t>* hold_logged = nullptr;  // devices whose held changes this pass has logged
    // Node -> the name of the conflict copy a try of its change made (this pass's or a waiting one's).
    std::map<std::int64_t, std::string> conflict_copies = {};
};

// Makes `target` hold version `c.version_id` with content hash `c.hash` and records it in the index:
// from the index or the local file when they already hold it, by a local move, by assembling blocks
// (reusing the local file's), or by downloading the whole version (paced by the throttle, checked
// against the hash before it replaces anything). A local file with unsynced edits is kept as a conflict
// copy, never overwritten. Errors end the pass; per-change trouble is logged and failed with one of the
// per-change codes above.
Result<> apply_file_version(PageContext& page, const NodeChange& c, const std::filesystem::path& target);

// Makes `shares` the share mirrors, then runs `apply` on the record under the same lock. A mirrored
// device's copy whose folder that changes (a share owner takes or gives up its name) is moved to its
// new folder first, without the lock, so it is not fetched again.
void set_share_mirrors_moving_copies(SyncState& state, const std::vector<ShareMirrorCfg>& shares,
                                     const std::function<void(SyncRecord&)>& apply);

// The device-list follow-up and the mirrored devices' roots; never fails the pass.
void follow_devices(SyncState& state, const SyncClient& client, std::int64_t own_id);

}  // namespace velorn::core::sync
