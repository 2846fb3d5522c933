#pragma once
// The push pass: find local changes against the index (scan), upload the content blocks the service
// lacks (upload), commit the changes per namespace and write the results (commit). Runs on the sync
// thread: it hashes, walks and waits for answers in place.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/config.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/mirror_targets.hpp"

namespace velorn::core::sync {

class SyncState;
class SyncClient;

inline constexpr std::size_t k_check_chunk = 5000;
inline constexpr std::size_t k_commit_batch = 1000;
// Threads that hash changed files at once during a scan (the scanning thread included).
inline constexpr std::size_t k_hash_workers = 4;

// One change to commit. An upsert has no `is_delete`; a delete carries only path, kind and ns.
struct PendingChange {
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> base_version_id;
    std::string path;
    std::string kind = "file";
    std::optional<std::string> moved_from;
    std::optional<std::string> hash;
    std::optional<std::vector<std::string>> blocks;
    std::optional<std::string> mtime;  // "2024-03-05T07:08:09Z"
    bool is_delete = false;
    std::filesystem::path local_path;
    std::vector<std::string> upload_blocks;
    std::int64_t ns = 0;
    // The length and time the file had when it was hashed: what the index records after the commit, so
    // an edit made during the upload still differs from the row in the next pass.
    std::int64_t scanned_size = 0;
    std::int64_t scanned_mtime_ms = 0;
    // The file the scan listed, for one hashed by the upload: another one at its name is not read.
    std::optional<FileId> scanned_id;
    // A new file of several blocks, hashed while its blocks go up: `size`, `hash`, `blocks` and
    // `upload_blocks` are set by the upload.
    bool hash_later = false;
};

struct ScanOutput {
    std::vector<PendingChange> pending;
    std::set<std::string> pure_moves;  // paths of exact renames: nothing to upload
    std::vector<HeldDeletes> held;     // roots whose deletions wait for the user's word
    std::vector<std::string> unreadable;  // files there that could not be read (`is_unreadable`)
    // Own roots whose path led to another folder than theirs (root_identity.hpp), and the mirror root
    // so: nothing of them (of the copies below it) was looked at, and none of their rows taken for
    // deletions.
    std::vector<RootCfg> replaced;
};

// A failure to read a file that is there (refused, held by another program, a disk error), not one of
// a file gone or replaced by something else since it was listed: the push reports it.
bool is_unreadable(const Error& e);

// What the scan works on, copied from the sync record under its lock.
struct ScanInput {
    SyncConfig config;
    std::vector<std::string> ignore_rules;
    std::vector<ScanTarget> mirror_targets;
    // Parents of the changed paths; none: a full scan.
    std::optional<std::vector<std::filesystem::path>> scope;
    // Holds the user confirmed (a rescan asked for after they were told): only these deletions go
    // through; any other hold stays.
    std::vector<HeldDeletes> confirmed_holds;
    // New files of several blocks are left to be hashed by the upload (`hash_later`), unless a file of
    // their namespace vanished: a move is found by its hash.
    bool hash_new_large_later = false;
    // The folders of this device's roots (root_identity.hpp, by the folder's path): a root whose path
    // leads to another folder is not scanned. A root without one is scanned wherever its path leads.
    std::map<std::string, std::vector<FileId>> root_folders;
    // File roots (by path) and whether their path was a link when noted: one that was not is read only
    // as the file at its path, never through a link.
    std::map<std::string, bool> file_root_links;
    // The mirror root's path leads to another folder than the one of the copies: none of them is
    // scanned.
    bool mirror_root_replaced = false;
};

// The change scan over this device's roots, the writable share mirrors and the mirror targets whose
// folder exists. Refreshes index rows whose content is unchanged. Names that are not portable (not a
// safe relative path) are left out: they could not reach the user's other devices. Deletions that need
// the user's word are left out and listed in `held`.
ScanOutput scan_push_targets(const ScanInput& in, IndexDb& db);

// The commit request body of one batch.
nlohmann::ordered_json commit_request_json(std::optional<std::int64_t> target_device_id,
                                           const std::vector<const PendingChange*>& batch);

// The whole pass. `changed`: local paths reported changed (a scan of their folders), none for a full
// scan. A failure carries the service's or the transport's error; held deletions end an otherwise
// complete pass with "deletes_held".
Result<> sync_push_pass(SyncState& state, std::optional<std::vector<std::filesystem::path>> changed);

}  // namespace velorn::core::sync
