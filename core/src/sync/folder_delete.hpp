#pragma once
// A folder the service reports deleted: local files that still hold the content the index recorded go,
// files edited since the last sync stay, the index forgets the rows, and folders left empty are removed
// deepest first, never the root of a root or mirror and never through a link. Blocks on the disk.

#include <cstdint>
#include <filesystem>
#include <set>

#include "core/src/sync/config.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/records.hpp"

namespace velorn::core::sync {

// Deletes the regular file at `local_path` (canonical, inside `root_dir`) only when its content still
// hashes to `row.hash` and it is still the file that was hashed, as it was; through its folder opened
// from `root_dir` with no link followed (folder_below_root.hpp), so nothing goes through a link.
void delete_if_unchanged(const std::filesystem::path& root_dir, const std::filesystem::path& local_path,
                         const FileRow& row);

// `alive` holds the node ids that a later change of the page shows alive: their rows and files stay, as
// do rows this device committed after the change's `seq`.
void remove_deleted_folder(IndexDb& db, const SyncConfig& config, const DeviceNames& names, const NodeChange& change,
                           const std::set<std::int64_t>& alive);

}  // namespace velorn::core::sync
