#include "core/src/sync/folder_delete.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/file_io.hpp"
#include "core/src/sync/folder_below_root.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

std::size_t component_count(const stdfs::path& p) {
    std::size_t n = 0;
    for (const auto& part : p) n += part.empty() ? 0 : 1;
    return n;
}

bool same_path(const stdfs::path& a, const stdfs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

void delete_if_unchanged(const stdfs::path& root_dir, const stdfs::path& local_path, const FileRow& row) {
    // Looked at and removed through its folder, opened from the root's with no link followed: a folder
    // of the path swapped for a link meanwhile has nothing removed through it.
    auto entry = open_entry_below_root(root_dir, local_path, false);
    if (!entry) return;
    const stdfs::path at = entry->at();
    // The file is removed only as it was hashed: one saved over it or written to meanwhile stays.
    const auto before = regular_file_state(at);
    if (!before) return;
    auto hashes = hash_file_blocks(at);
    if (!hashes || hashes->hash != row.hash || regular_file_state(at) != before) return;
    pull_write_test_point(PullWriteStep::Delete, local_path);
    (void)::unlinkat(entry->folder.get(), entry->name.c_str(), 0);
}

void remove_deleted_folder(IndexDb& db, const SyncConfig& config, const DeviceNames& names, const NodeChange& change,
                           const std::set<std::int64_t>& alive) {
    const auto placement = resolve_in_root(config, names, change);
    std::vector<stdfs::path> collected;
    for (const RelRow& r : db.index_rows_under(change.device_id, change.path)) {
        if (r.node_id && alive.contains(*r.node_id)) continue;
        // Committed here after the service deleted the folder: not part of what it deleted.
        if (r.committed_seq && *r.committed_seq > change.seq) continue;
        NodeChange file = change;
        file.path = r.rel;
        file.kind = "file";
        if (auto target = placement ? target_path_for_change(config, names, file) : std::nullopt) {
            delete_if_unchanged(placement->anchor, *target, r.row);
            if (target->has_parent_path()) collected.push_back(target->parent_path());
        }
        db.index_delete(change.device_id, r.rel);
    }
    if (auto own = target_path_for_change(config, names, change)) collected.push_back(*own);

    if (!placement) return;
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(placement->root_dir, ec);
    if (ec) return;
    const auto deleted = target_path_for_change(config, names, change);
    if (!deleted) return;

    std::vector<stdfs::path> candidates;
    for (const stdfs::path& start : collected) {
        for (stdfs::path dir = start;; dir = dir.parent_path()) {
            if (!path_at_or_below(dir, *deleted) || same_path(dir, root)) break;
            if (std::none_of(candidates.begin(), candidates.end(), [&](const auto& c) { return same_path(c, dir); })) {
                candidates.push_back(dir);
            }
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const stdfs::path& a, const stdfs::path& b) { return component_count(a) > component_count(b); });
    for (const stdfs::path& dir : candidates) {
        if (same_path(dir, root) || !path_at_or_below(dir, root)) continue;
        // Removed through the folder holding it, opened from the root's with no link followed, and only
        // while it is an empty folder (no link, no file).
        auto entry = open_entry_below_root(placement->anchor, dir, false);
        if (!entry) continue;
        pull_write_test_point(PullWriteStep::Delete, dir);
        (void)::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace velorn::core::sync
