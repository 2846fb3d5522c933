// The change scan of the push pass: walk the targets, compare each file with its index row, hash what
// changed, find renames (same content, or mostly the same blocks) and deletions. Deletions a root only
// seems to ask for (its marker gone while it is empty, or most of its files gone at once) are held back
// unless the user confirmed them.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "core/src/base/log.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/ignore.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/push_pass.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/walk.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

struct VanishedRow {
    std::int64_t ns;
    RelRow row;
    std::size_t target = 0;  // index into the scan's targets
};

bool in_scope(const std::optional<std::vector<stdfs::path>>& scope, const stdfs::path& p) {
    if (!scope) return true;
    return std::any_of(scope->begin(), scope->end(),
                       [&](const stdfs::path& s) { return path_at_or_below(p, s) || path_at_or_below(s, p); });
}

std::string seen_key(std::int64_t ns, std::string_view rel) { return std::to_string(ns) + ":" + std::string(rel); }

std::vector<ScanTarget> build_targets(const ScanInput& in) {
    std::vector<ScanTarget> targets;
    const SyncConfig& c = in.config;
    for (const RootCfg& root : c.roots) {
        if (root.enabled) targets.push_back(ScanTarget{*c.device_id, root});
    }
    if (auto mirror_root = mirror_root_folder(c)) {
        for (const ShareMirrorCfg& s : c.share_mirrors) {
            if (!s.enabled || s.mode != "rw") continue;
            if (!is_safe_file_name(s.owner_username) || !is_safe_file_name(s.device_slug) || !is_safe_rel_path(s.path)) {
                continue;
            }
            const stdfs::path local = *mirror_root / s.owner_username / s.device_slug / s.path;
            targets.push_back(ScanTarget{
                s.device_id, RootCfg{local.string(), s.path, s.kind == "file" ? "file" : "dir", "rw", true, std::nullopt}});
        }
    }
    for (const ScanTarget& t : in.mirror_targets) {
        if (exists_no_follow(t.root.local_path)) targets.push_back(t);
    }
    return targets;
}

// The index rows a target covers; an empty relPath covers the whole namespace.
std::vector<RelRow> rows_of_target(IndexDb& db, const ScanTarget& t) {
    if (!trim_trailing_slashes(t.root.rel_path).empty()) {
        return db.index_rows_under(t.ns, t.root.rel_path);
    }
    std::vector<RelRow> rows;
    for (const std::string& rel : db.index_rels(t.ns)) {
        if (auto row = db.index_get(t.ns, rel)) rows.push_back(RelRow{rel, std::move(*row), std::nullopt});
    }
    return rows;
}

}  // namespace

ScanOutput scan_push_targets(const ScanInput& in, IndexDb& db) {
    ScanOutput out;
    if (!in.config.device_id) return out;
    const std::vector<ScanTarget> targets = build_targets(in);
    std::set<std::string> seen;
    std::vector<VanishedRow> vanished;
    std::vector<std::size_t> indexed(targets.size(), 0);

    for (std::size_t ti = 0; ti < targets.size(); ++ti) {
        const ScanTarget& t = targets[ti];
        std::vector<RootCfg> same_ns;
        for (const ScanTarget& o : targets) {
            if (o.ns == t.ns) same_ns.push_back(o.root);
        }
        const stdfs::path local_root(t.root.local_path);
        if (!exists_no_follow(local_root)) continue;
        std::vector<RelRow> target_rows = rows_of_target(db, t);
        indexed[ti] = target_rows.size();
        // Only this device's own folder roots carry a marker; mirrors live under the mirror root.
        if (!t.root.is_file() && t.ns == *in.config.device_id &&
            check_root_marker(local_root, target_rows.size()) == RootMarker::MissingWhileEmpty) {
            if (!in.deletes_confirmed) {
                k_log.warn("sync: kök boş ve işareti yok, silmeler bekletildi: {} ({} dosya)", local_root.string(),
                           target_rows.size());
                out.held.push_back(HeldDeletes{t.root.local_path, target_rows.size(), target_rows.size(),
                                               HoldReason::MarkerMissing});
                continue;
            }
            (void)create_root_marker(local_root);
        }
        const stdfs::path marker = local_root / k_root_marker;

        const stdfs::path ignore_base = t.root.is_file() ? local_root.parent_path() : local_root;
        const IgnoreMatcher matcher = build_ignore_matcher(ignore_base, in.ignore_rules);
        std::vector<stdfs::path> files;
        if (t.root.is_file()) {
            files.push_back(local_root);
        } else {
            FileWalk walk(local_root);
            while (auto f = walk_next_unignored_file(walk, &matcher)) files.push_back(std::move(*f));
        }

        for (const stdfs::path& f : files) {
            if (f == marker) continue;
            if (!in_scope(in.scope, f)) continue;
            auto rel = rel_path_for_local(t.root, f);
            if (!rel) continue;
            if (!is_safe_rel_path(*rel)) {
                k_log.debug("sync: taşınabilir olmayan ad atlandı: {}", debug_quoted(*rel));
                continue;
            }
            seen.insert(seen_key(t.ns, *rel));
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) continue;
            const auto size = static_cast<std::int64_t>(st.st_size);
            const std::int64_t mtime = file_mtime_ms(f);
            const auto row = db.index_get(t.ns, *rel);
            if (row && row->version_id && row->size == size && row->mtime == mtime) continue;
            auto hashed = hash_file_blocks(f);
            if (!hashed) continue;
            if (!row || !row->version_id || row->hash != hashed->hash) {
                PendingChange c;
                c.size = hashed->size;
                c.base_version_id = row ? row->version_id : std::nullopt;
                c.path = *rel;
                c.hash = hashed->hash;
                c.blocks = hashed->blocks;
                c.mtime = file_mtime_utc_text(f);
                c.local_path = f;
                c.upload_blocks = hashed->blocks;
                c.ns = t.ns;
                c.scanned_size = size;
                c.scanned_mtime_ms = mtime;
                out.pending.push_back(std::move(c));
            } else {
                // Same content, only the size or time moved.
                db.index_upsert(t.ns, *rel, FileRow{size, mtime, row->hash, row->version_id, join_blocks(hashed->blocks)},
                                std::nullopt);
            }
        }

        for (RelRow& r : target_rows) {
            if (seen.contains(seen_key(t.ns, r.rel))) continue;
            auto local = local_path_for_rel(same_ns, r.rel);
            if (!local) continue;
            if (!in_scope(in.scope, *local)) continue;
            if (exists_no_follow(*local)) continue;
            const bool listed = std::any_of(vanished.begin(), vanished.end(), [&](const VanishedRow& v) {
                return v.ns == t.ns && v.row.rel == r.rel;
            });
            if (!listed) vanished.push_back(VanishedRow{t.ns, std::move(r), ti});
        }
    }

    // Moves: a new file whose content (or most of its blocks) matches a vanished row of its namespace.
    std::set<std::string> used_sources;
    for (PendingChange& c : out.pending) {
        if (c.is_delete || c.base_version_id || !c.hash) continue;
        auto exact = std::find_if(vanished.begin(), vanished.end(), [&](const VanishedRow& v) {
            return v.ns == c.ns && v.row.row.hash == *c.hash && !used_sources.contains(v.row.rel);
        });
        if (exact != vanished.end()) {
            c.moved_from = exact->row.rel;
            c.base_version_id = exact->row.row.version_id;
            used_sources.insert(exact->row.rel);
            out.pure_moves.insert(c.path);
            vanished.erase(exact);
            continue;
        }
        if (c.upload_blocks.empty()) continue;
        auto best = vanished.end();
        std::size_t best_shared = 0;
        for (auto it = vanished.begin(); it != vanished.end(); ++it) {
            if (it->ns != c.ns || used_sources.contains(it->row.rel) || !it->row.row.blocks) continue;
            const std::vector<std::string> pieces = split_blocks(*it->row.row.blocks);
            std::size_t shared = 0;
            for (const auto& p : pieces) {
                shared += std::count(c.upload_blocks.begin(), c.upload_blocks.end(), p) > 0 ? 1 : 0;
            }
            if (shared >= 1 && 2 * shared >= std::max(pieces.size(), c.upload_blocks.size()) && shared > best_shared) {
                best = it;
                best_shared = shared;
            }
        }
        if (best != vanished.end()) {
            k_log.info("sync: taşıma+değişiklik {} → {} ({}/{} blok ortak)", best->row.rel, c.path, best_shared,
                       c.upload_blocks.size());
            c.moved_from = best->row.rel;
            c.base_version_id = best->row.row.version_id;
            used_sources.insert(best->row.rel);
            vanished.erase(best);
        }
    }

    // What is left are deletions; a root that would lose all (or most) of its files keeps them for now.
    std::vector<std::size_t> deletes(targets.size(), 0);
    for (const VanishedRow& v : vanished) ++deletes[v.target];
    std::vector<bool> held(targets.size(), false);
    for (std::size_t ti = 0; ti < targets.size(); ++ti) {
        if (in.deletes_confirmed || !deletes_need_confirmation(deletes[ti], indexed[ti])) continue;
        held[ti] = true;
        k_log.warn("sync: {} dosyadan {} tanesi birden silinmiş, silmeler bekletildi: {}", indexed[ti], deletes[ti],
                   targets[ti].root.local_path);
        out.held.push_back(HeldDeletes{targets[ti].root.local_path, deletes[ti], indexed[ti], HoldReason::MostFilesGone});
    }
    for (VanishedRow& v : vanished) {
        if (held[v.target]) continue;
        PendingChange d;
        d.path = v.row.rel;
        d.is_delete = true;
        d.ns = v.ns;
        out.pending.push_back(std::move(d));
    }
    return out;
}

}  // namespace velorn::core::sync
