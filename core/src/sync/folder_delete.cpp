#include "core/src/sync/folder_delete.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/file_io.hpp"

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

void delete_if_unchanged(const stdfs::path& local_path, const FileRow& row) {
    // The file is removed only as it was hashed: one saved over it or written to meanwhile stays.
    const auto before = regular_file_state(local_path);
    if (!before) return;
    auto hashes = hash_file_blocks(local_path);
    if (!hashes || hashes->hash != row.hash || regular_file_state(local_path) != before) return;
    std::error_code ec;
    stdfs::remove(local_path, ec);
}

void remove_deleted_folder(IndexDb& db, const SyncConfig& config, const DeviceNames& names, const NodeChange& change,
                           const std::set<std::int64_t>& alive) {
    std::vector<stdfs::path> collected;
    for (const RelRow& r : db.index_rows_under(change.device_id, change.path)) {
        if (r.node_id && alive.contains(*r.node_id)) continue;
        // Committed here after the service deleted the folder: not part of what it deleted.
        if (r.committed_seq && *r.committed_seq > change.seq) continue;
        NodeChange file = change;
        file.path = r.rel;
        file.kind = "file";
        if (auto target = target_path_for_change(config, names, file)) {
            delete_if_unchanged(*target, r.row);
            if (target->has_parent_path()) collected.push_back(target->parent_path());
        }
        db.index_delete(change.device_id, r.rel);
    }
    if (auto own = target_path_for_change(config, names, change)) collected.push_back(*own);

    const auto placement = resolve_in_root(config, names, change);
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
        if (!is_folder_no_follow(dir)) continue;
        if (stdfs::is_empty(dir, ec) && !ec) stdfs::remove(dir, ec);
    }
}

}  // namespace velorn::core::sync
