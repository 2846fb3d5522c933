#pragma once
// The phases of the push pass after the scan (internal to the pass).

#include <set>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/push/pass.hpp"

namespace velorn::core::sync {

class SyncState;
class SyncClient;

// Uploads the missing blocks; returns the changes to commit (fewer when the storage is full or a file
// changed since it was hashed). The paths of files that could not be read (`is_unreadable`) are added
// to `unreadable`. Fails "cancelled" before the next block once sync is stopped after the pass read
// `generation`.
Result<std::vector<PendingChange>> upload_missing_blocks(SyncState& state, const SyncClient& client,
                                                         std::vector<PendingChange> pending,
                                                         const std::set<std::string>& pure_moves,
                                                         std::vector<std::string>& unreadable,
                                                         std::uint64_t generation);

// Commits per namespace under the commit lock and writes the results.
Result<> commit_changes(SyncState& state, const SyncClient& client, IndexDb& db, std::vector<PendingChange> pending);

}  // namespace velorn::core::sync
