#include "core/src/sync/pull_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <map>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/folder_delete.hpp"
#include "core/src/sync/mirror_targets.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

bool mirrored_namespace(const SyncConfig& config, std::int64_t own_id, std::int64_t device) {
    if (device == own_id) return true;
    for (const MirrorCfg& m : config.mirrors) {
        if (m.enabled && m.source_device_id == device) return true;
    }
    for (const ShareMirrorCfg& s : config.share_mirrors) {
        if (s.enabled && s.device_id == device) return true;
    }
    return false;
}

void record_pull_conflict(SyncState& state, const NodeChange& c) {
    ConflictRec rec{c.path, sync_timestamp_now(state), c.id, c.device_id, 0, c.version_id.value_or(0)};
    const bool fresh = state.with([&](SyncRecord& r) {
        const bool known = std::any_of(r.conflicts.begin(), r.conflicts.end(),
                                       [&](const ConflictRec& k) { return k.node_id == c.id; });
        if (!known) add_conflict(r.conflicts, rec);
        return !known;
    });
    if (fresh) emit_sync_conflict(state, rec);
}

// An own folder root that is empty and has lost its marker while the index knows files in it is most
// likely a drive that is not mounted: writing there would hide the pulled file behind the real folder.
bool own_root_looks_unmounted(PageContext& page, const NodeChange& c) {
    const auto m = map_root_path(page.config.roots, c.path);
    if (!m) return false;
    const RootCfg& root = page.config.roots[m->index];
    if (root.is_file()) return false;
    const stdfs::path folder(root.local_path);
    if (exists_no_follow(folder / k_root_marker)) return false;
    std::error_code ec;
    if (!stdfs::is_empty(folder, ec) || ec) return false;
    const std::string_view base = trim_slashes(root.rel_path);
    return base.empty() ? page.db.index_knows(c.device_id) : page.db.index_knows_under(c.device_id, base);
}

// The folder of an own root (the folder holding a root of kind "file") is gone: removed, renamed, or on a
// drive that is not mounted.
bool own_root_folder_gone(PageContext& page, const NodeChange& c) {
    const auto m = map_root_path(page.config.roots, c.path);
    if (!m) return false;
    const RootCfg& root = page.config.roots[m->index];
    const stdfs::path folder = root.is_file() ? stdfs::path(root.local_path).parent_path() : stdfs::path(root.local_path);
    std::error_code ec;
    return !stdfs::is_directory(folder, ec);
}

// This device committed the path, or the node, after the change was made: a page read again (the pass
// before ended early, or stopped before its seq was kept) must not undo that edit or rename.
bool older_than_own_commit(IndexDb& db, const NodeChange& c) {
    auto newer = [&](const std::optional<RelRow>& r) { return r && r->committed_seq && *r->committed_seq > c.seq; };
    return newer(db.index_row(c.device_id, c.path)) || newer(db.index_find_by_node(c.device_id, c.id));
}

// The change, or the file its node was at (a move out of the folder), lies below a folder of an own
// root where the push saw a drive mounted and that is not a mount point now: written there, the file
// would be hidden once the drive is back; moved out, the copy on the drive would stay as a second one.
bool below_unmounted_drive(PageContext& page, const NodeChange& c) {
    const std::vector<std::string> mounts = page.db.mount_rels(c.device_id);
    if (mounts.empty()) return false;
    std::vector<std::string> paths{c.path};
    if (auto row = page.db.index_find_by_node(c.device_id, c.id); row && row->rel != c.path) paths.push_back(row->rel);
    for (const std::string& m : mounts) {
        const bool below = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return path_covers(m, p); });
        if (!below) continue;
        const auto local = local_path_for_rel(page.config.roots, m);
        if (local && !is_mount_point(*local)) return true;
    }
    return false;
}

enum class RootAway { No, Gone, Replaced, LooksUnmounted, DriveAway };

// The root the change goes to (an own root, or the mirror root for another device's copy) is away.
RootAway own_root_away(PageContext& page, const NodeChange& c, std::int64_t own_id) {
    if (change_root_replaced(page.state, page.config, c)) return RootAway::Replaced;
    if (c.device_id != own_id) return RootAway::No;
    if (own_root_folder_gone(page, c)) return RootAway::Gone;
    if (own_root_looks_unmounted(page, c)) return RootAway::LooksUnmounted;
    if (below_unmounted_drive(page, c)) return RootAway::DriveAway;
    return RootAway::No;
}

// The mirror root the user chose is gone while the index knows files of the change's device (a drive
// that is not mounted): writing there would make it anew on the disk below, and the push would take the
// files the copy then lacks for deletions on that device. (The default folder is made again.)
bool mirror_root_away(const SyncConfig& config) {
    return config.mirror_root && !config.mirror_root_error && !is_folder_no_follow(*config.mirror_root);
}
bool mirror_root_away(PageContext& page, const NodeChange& c, std::int64_t own_id) {
    return c.device_id != own_id && mirror_root_away(page.config) && page.db.index_knows(c.device_id);
}

// The change's copy (or the folder it shares with one) waits for a move that failed.
bool copy_move_pending(PageContext& page, const NodeChange& c, std::int64_t own_id) {
    if (c.device_id == own_id || page.config.unmoved_copies.empty()) return false;
    const auto placement = resolve_in_root(page.config, page.names, c);
    return placement && held_for_copy_move(page.config, placement->root_dir);
}

// The target exists only under another spelling (a disk that does not tell the case of letters apart):
// another file, or a folder of another name, that the change must not be written into. A rename of this
// node that changes only the case of its name is applied by `apply_file_version`.
bool meets_other_spelling(PageContext& page, const NodeChange& c, const stdfs::path& target) {
    const auto placement = resolve_in_root(page.config, page.names, c);
    if (!placement) return false;
    const auto root = weak_canonicalize(placement->root_dir);
    if (!root) return false;
    const auto other = spelled_otherwise_below(*root, target);
    if (!other) return false;
    if (*other != target) return true;
    const auto moved = page.db.index_find_by_node(c.device_id, c.id);
    if (!moved || moved->rel == c.path) return true;
    NodeChange old = c;
    old.path = moved->rel;
    const auto old_target = target_path_for_change(page.config, page.names, old);
    std::error_code ec;
    return !(old_target && stdfs::equivalent(*old_target, target, ec));
}

Result<> apply_change(PageContext& page, const NodeChange& c, const std::set<std::int64_t>& alive, std::int64_t own_id) {
    if (c.author_device_id && *c.author_device_id == own_id && c.device_id == own_id) return {};
    if (c.has_conflict && mirrored_namespace(page.config, own_id, c.device_id)) record_pull_conflict(page.state, c);
    const bool live_file = !c.is_dir() && !c.is_deleted && c.hash && c.version_id;
    // Nothing goes into a root that is away, and no deletion there forgets its rows (the files would
    // come back as new ones once the drive is back): versions and deletions wait until it is back.
    if (const RootAway away = own_root_away(page, c, own_id); away != RootAway::No) {
        if (c.is_dir() && !c.is_deleted) return {};
        if (away == RootAway::Replaced) {
            k_log.warn("sync: kök klasörünün yerinde başka bir klasör var, değişiklik bekletiliyor: {}", c.path);
            const bool waits = live_file || c.is_deleted;
            return fail(pull_change_failure(waits ? k_pull_later_code : k_pull_skipped_code, c, "kök klasörü değişti"));
        }
        if (away == RootAway::Gone) {
            k_log.warn("sync: kök klasörü yok (bağlı değil mi?), değişiklik bekletiliyor: {}", c.path);
        } else if (away == RootAway::DriveAway) {
            k_log.warn("sync: klasördeki sürücü bağlı değil, değişiklik bekletiliyor: {}", c.path);
        } else {
            k_log.warn("sync: kök klasörü boş ve işaretsiz (bağlı değil mi?), değişiklik bekletiliyor: {}", c.path);
        }
        const bool waits = live_file || c.is_deleted;
        return fail(pull_change_failure(waits ? k_pull_later_code : k_pull_skipped_code, c, "kök klasörü bağlı değil"));
    }
    if (mirror_root_away(page, c, own_id)) {
        if (c.is_dir() && !c.is_deleted) return {};
        k_log.warn("sync: ayna klasörü yok (bağlı değil mi?), değişiklik bekletiliyor: {}", c.path);
        const bool waits = live_file || c.is_deleted;
        return fail(pull_change_failure(waits ? k_pull_later_code : k_pull_skipped_code, c, "ayna klasörü bağlı değil"));
    }
    if (copy_move_pending(page, c, own_id)) {
        if (c.is_dir() && !c.is_deleted) return {};
        // Every change of the device waits alike: the log says so once a pass.
        if (!page.hold_logged || page.hold_logged->insert(c.device_id).second)
            k_log.warn("sync: kopya yeni klasörüne taşınamadı, değişiklik bekletiliyor: {}", c.path);
        const bool waits = live_file || c.is_deleted;
        return fail(pull_change_failure(waits ? k_pull_later_code : k_pull_skipped_code, c, "kopya taşınamadı"));
    }
    if (c.is_dir() && c.is_deleted) {
        remove_deleted_folder(page.db, page.config, page.names, c, alive);
        return {};
    }
    const auto target = place_change(page.config, page.names, c);
    if (!target) {
        if (target.error() == Unplaced::NotSynced || (c.is_dir() && !c.is_deleted)) return {};
        if (target.error() == Unplaced::Blocked && live_file) return fail(pull_change_failure(k_pull_later_code, c, "hedefe yazılamıyor"));
        return fail(pull_change_failure(k_pull_skipped_code, c, "yol kullanılamıyor"));
    }
    std::error_code ec;
    if (c.is_dir()) {
        // Made from the root's folder with no link followed: a folder of the path swapped for a link
        // since it was checked gets nothing made through it (the folder comes with its first file).
        pull_write_test_point(PullWriteStep::Folders, *target);
        if (const auto placement = resolve_in_root(page.config, page.names, c)) {
            if (auto made = open_folder_below_root(placement->anchor, *target, true); !made) {
                k_log.warn("sync: klasör oluşturulamadı: {} ({})", c.path, made.error().text());
            }
        }
        return {};
    }
    if (older_than_own_commit(page.db, c)) return {};
    if (c.is_deleted) {
        if (alive.contains(c.id)) return {};
        // A row of another node is a file made at this path after the deleted one (here or on another
        // device): it stays.
        if (auto row = page.db.index_row(c.device_id, c.path); row && (!row->node_id || *row->node_id == c.id)) {
            if (const auto placement = resolve_in_root(page.config, page.names, c)) delete_if_unchanged(placement->anchor, *target, row->row);
            page.db.index_delete(c.device_id, c.path);
        }
        return {};
    }
    const auto type = stdfs::symlink_status(*target, ec).type();
    if (type != stdfs::file_type::not_found && type != stdfs::file_type::regular) {
        k_log.warn("sync: hedef dosya değil, atlandı: {}", c.path);
        if (live_file) return fail(pull_change_failure(k_pull_later_code, c, "hedef dosya değil"));
        return {};
    }
    if (!live_file) return {};
    if (meets_other_spelling(page, c, *target)) {
        k_log.warn("sync: adı yalnız harf büyüklüğüyle ayrılan bir dosya var, bekletiliyor: {}", c.path);
        return fail(pull_change_failure(k_pull_later_code, c, "aynı adlı başka bir dosya var"));
    }
    return apply_file_version(page, c, *target);
}

// A folder of a mirrored device's copy (or of a writable share) that the push scans is gone (the user removed it, or the mirror
// root was moved without the copies) while the index knows its files: those rows are forgotten and the
// feed is read again, which rebuilds the copy. Kept, they would make the next push take every file the
// folder lacks, once a pulled change made it again, for a deletion on that device. True when rows went.
bool forget_missing_copies(SyncState& state) {
    struct Copy {
        std::vector<ScanTarget> targets;
        stdfs::path folder;
    };
    // A chosen mirror root gone as a whole is away, not removed: the pull waits for it; nor are copies
    // missing from another folder put at its path.
    const SyncConfig config = state.with([](const SyncRecord& r) { return r.config; });
    if (check_mirror_root_identity(state, config) == RootSeen::Replaced) return false;
    Copy c = state.with([](const SyncRecord& r) {
        if (mirror_root_away(r.config)) return Copy{};
        Copy out{mirror_scan_targets(r.config, r.device_folder_names, r.device_roots), r.folder};
        for (ScanTarget& t : share_scan_targets(r.config)) out.targets.push_back(std::move(t));
        return out;
    });
    std::unique_ptr<IndexDb> db;
    bool forgot = false;
    for (const ScanTarget& t : c.targets) {
        if (t.root.is_file() || !gone_no_follow(t.root.local_path)) continue;
        if (!db) {
            auto opened = IndexDb::open(c.folder);
            if (!opened) return forgot;
            db = std::move(*opened);
        }
        const std::string_view rel = trim_trailing_slashes(t.root.rel_path);
        const std::vector<RelRow> rows = rel.empty() ? db->index_rows(t.ns) : db->index_rows_under(t.ns, rel);
        if (rows.empty()) continue;
        k_log.warn("sync: {} kopyası yerinde yok; {} dosyanın kaydı unutuldu, kopya yeniden kurulacak", t.root.local_path,
                   rows.size());
        db->begin_writes();
        for (const RelRow& r : rows) db->index_delete(t.ns, r.rel);
        db->end_writes();
        forgot = true;
    }
    return forgot;
}

std::int64_t wall_ms(const SyncState& state) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(state.clock().wall().time_since_epoch()).count();
}

// The changes of one pass that did not reach the disk: node id -> path; those of them that came in the
// pass's pages (not tries of changes waiting from before), which are bounded by `max`.
struct Unapplied {
    std::map<std::int64_t, std::string> paths;
    std::map<std::int64_t, std::int64_t> devices;  // node id -> the change's device (its namespace)
    std::set<std::int64_t> from_pages;
    std::size_t max = k_pull_unapplied_max;

    bool contains(std::int64_t id) const { return paths.contains(id); }
    void erase(std::int64_t id) {
        paths.erase(id);
        devices.erase(id);
        from_pages.erase(id);
    }
};

void defer_version(PageContext& page, const NodeChange& c, int attempts, const Error& why) {
    const auto wait = pull_retry_delay(attempts);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (why.code == k_hash_mismatch_code) {
        k_log.warn("sync: {} indirilen sürüm özetini tutmadı ({}. deneme); {} sn sonra yeniden denenecek", c.path, attempts, secs);
    } else {
        k_log.warn("sync: {} uygulanamadı: {} ({}. deneme); {} sn sonra yeniden denenecek", c.path, why.text(), attempts, secs);
    }
    PullRetry retry{c, attempts, wall_ms(page.state) + wait.count(), std::nullopt};
    if (auto it = page.conflict_copies.find(c.id); it != page.conflict_copies.end()) retry.conflict_copy = it->second;
    page.db.retry_put(retry);
}

// The changes waiting in a folder the service deleted that came before the deletion in the feed are
// part of what it took: they are dropped. One that came after it (a file made there since) stays.
void drop_taken_by_folder_deletion(IndexDb& db, const NodeChange& deletion, Unapplied& unapplied) {
    for (const std::int64_t id : db.retry_ids_under(deletion.device_id, deletion.path, deletion.seq)) {
        db.retry_drop(id);
        unapplied.erase(id);
    }
}

// Sorts one change's outcome: per-change failures are noted (and kept for another try where one can
// help) and the pass goes on; anything else ends it. True when the change was kept for another try.
Result<bool> settle(PageContext& page, const NodeChange& c, Result<> applied, int attempts, Unapplied& unapplied) {
    if (applied) {
        unapplied.erase(c.id);
        if (c.is_dir() && c.is_deleted) drop_taken_by_folder_deletion(page.db, c, unapplied);
        return false;
    }
    const std::string& code = applied.error().code;
    const bool later = code == k_hash_mismatch_code || code == k_pull_later_code;
    // Only what this pass's pages add counts: a try of one that already waits in the index (a root
    // that is away may hold many there) adds nothing, and must not stop the other roots.
    if ((later || code == k_pull_skipped_code) && attempts == 1 && !unapplied.contains(c.id)) {
        const std::size_t held = unapplied.from_pages.size();
        if (held >= unapplied.max) {
            k_log.warn("sync: uygulanamayan değişiklik sınırı aşıldı; çekme {} konumunda durdu", c.path);
            return fail("too_large", fmt::format("{} dosya uygulanamadı; daha fazlası alınmadı", held));
        }
    }
    if (later) {
        defer_version(page, c, attempts, applied.error());
    } else if (code == k_pull_skipped_code) {
        page.db.retry_drop(c.id);
    } else {
        return fail(std::move(applied).error());
    }
    unapplied.paths[c.id] = c.path;
    unapplied.devices[c.id] = c.device_id;
    if (attempts == 1) unapplied.from_pages.insert(c.id);
    return later;
}

bool in_held_root(const SyncConfig& config, const std::set<std::string>& held_roots, const NodeChange& c, std::int64_t own_id);

// The remembered changes whose time has come, tried once more before the changes that came after
// them: deletions wait only for their root, so they are tried whenever it is there. A change whose node
// the page brings again is left to that newer change. `alive` as for the page's own changes.
Result<> retry_deferred(PageContext& page, std::int64_t own_id, const std::set<std::int64_t>& in_page,
                        const std::set<std::int64_t>& alive, const std::set<std::string>& held_roots, Unapplied& unapplied) {
    const std::int64_t now = wall_ms(page.state);
    for (const PullRetry& r : page.db.retry_due(now)) {
        if (in_page.contains(r.change.id)) continue;
        if (r.attempts == 0 && in_held_root(page.config, held_roots, r.change, own_id)) continue;
        const bool root_back = r.change.is_deleted && own_root_away(page, r.change, own_id) == RootAway::No;
        if (r.due_ms > now && !root_back) continue;
        auto applied = apply_change(page, r.change, alive, own_id);
        if (applied) page.db.retry_drop(r.change.id);
        VL_TRY(settle(page, r.change, std::move(applied), r.attempts + 1, unapplied));
    }
    return {};
}

// Whether `rel` is `base` or lies below it ("/"-separated relative paths).
bool rel_at_or_below(std::string_view rel, std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base.empty() || rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

// What the pass has deleted, and would delete, of each own folder root: the root's rows when the pass
// began and the rows its deletions take, summed over its pages (each row once).
struct RootDeletions {
    std::size_t files = 0;
    std::set<std::string> gone;
};
using PassDeletions = std::map<std::string, RootDeletions>;  // by the root's local path

// Whether `c` is a change of the own folder root `root` (or a folder deletion that holds it).
bool change_in_root(const NodeChange& c, const RootCfg& root, std::int64_t own_id) {
    if (c.device_id != own_id || !root.enabled || root.is_file()) return false;
    return rel_at_or_below(c.path, root.rel_path) || (c.is_dir() && rel_at_or_below(root.rel_path, c.path));
}

// Whether `c` waits for the user's word on one of `held_roots`.
bool in_held_root(const SyncConfig& config, const std::set<std::string>& held_roots, const NodeChange& c, std::int64_t own_id) {
    if (held_roots.empty()) return false;
    return std::any_of(config.roots.begin(), config.roots.end(), [&](const RootCfg& root) {
        return held_roots.contains(root.local_path) && change_in_root(c, root, own_id);
    });
}

// Adds to `pass` the rows the deletions among `changes` take of each own folder root but those in
// `skip`; the roots whose sums grew.
std::set<std::string> sum_root_deletions(IndexDb& db, const SyncConfig& config, std::int64_t own_id,
                                         const std::vector<NodeChange>& changes, const std::set<std::int64_t>& alive,
                                         const std::set<std::string>& skip, PassDeletions& pass) {
    std::set<std::string> touched;
    for (const RootCfg& root : config.roots) {
        if (skip.contains(root.local_path)) continue;
        for (const NodeChange& c : changes) {
            // This device's own deletions come back in the feed and are not applied again.
            if (!c.is_deleted || (c.author_device_id && *c.author_device_id == own_id)) continue;
            if (!change_in_root(c, root, own_id)) continue;
            auto [it, fresh] = pass.try_emplace(root.local_path);
            if (fresh) it->second.files = db.index_count_under(own_id, root.rel_path);
            RootDeletions& sums = it->second;
            auto take = [&](const RelRow& r) {
                if (r.node_id && alive.contains(*r.node_id)) return;
                if (r.committed_seq && *r.committed_seq > c.seq) return;
                if (!rel_at_or_below(r.rel, root.rel_path)) return;
                if (sums.gone.insert(r.rel).second) touched.insert(root.local_path);
            };
            if (c.is_dir()) {
                for (const RelRow& r : db.index_rows_under(own_id, c.path)) take(r);
            } else if (auto row = db.index_row(own_id, c.path); row && (!row->node_id || *row->node_id == c.id)) {
                take(*row);
            }
        }
    }
    return touched;
}

// The roots of `roots` whose sums in `pass` take all or most of their files without the user's word.
std::set<std::string> roots_to_hold(const PassDeletions& pass, const std::set<std::string>& roots,
                                    const std::vector<HeldDeletes>& confirmed) {
    std::set<std::string> held;
    for (const std::string& root : roots) {
        const RootDeletions& sums = pass.at(root);
        if (!deletes_need_confirmation(sums.gone.size(), sums.files)) continue;
        if (!hold_confirmed(confirmed, HeldDeletes{root, sums.gone.size(), sums.files, HoldReason::MostFilesGone})) held.insert(root);
    }
    return held;
}

// The roots of `roots` whose deletions a hold put aside: they wait for the user's word however few of
// the files left they would take now (the pages before the hold may have deleted most of the root).
std::set<std::string> roots_still_held(const PassDeletions& waiting, const std::set<std::string>& roots,
                                       const std::vector<HeldDeletes>& confirmed) {
    std::set<std::string> held;
    for (const std::string& root : roots) {
        const RootDeletions& sums = waiting.at(root);
        if (!hold_confirmed(confirmed, HeldDeletes{root, sums.gone.size(), sums.files, HoldReason::MostFilesGone})) held.insert(root);
    }
    return held;
}

// The changes that wait for the user's word (put aside by a hold, never tried yet), of the roots in
// `roots`, or of every root when none is given.
std::vector<NodeChange> waiting_for_word(IndexDb& db, const SyncConfig& config, std::int64_t own_id,
                                         const std::set<std::string>* roots = nullptr) {
    std::vector<NodeChange> out;
    for (const PullRetry& r : db.retry_untried()) {
        const bool in = std::any_of(config.roots.begin(), config.roots.end(), [&](const RootCfg& root) {
            return (!roots || roots->contains(root.local_path)) && change_in_root(r.change, root, own_id);
        });
        if (in) out.push_back(r.change);
    }
    return out;
}

// The held roots' deletions that wait, as the user is told of them and a rescan confirms them: the
// rows they take against the root's files now.
std::vector<HeldDeletes> waiting_holds(IndexDb& db, const SyncConfig& config, std::int64_t own_id,
                                       const std::set<std::string>& held_roots) {
    PassDeletions sums;
    (void)sum_root_deletions(db, config, own_id, waiting_for_word(db, config, own_id, &held_roots), {}, {}, sums);
    std::vector<HeldDeletes> out;
    for (const std::string& root : held_roots) {
        auto it = sums.find(root);
        if (it == sums.end() || it->second.gone.empty()) continue;
        out.push_back(HeldDeletes{root, it->second.gone.size(), it->second.files, HoldReason::MostFilesGone});
    }
    return out;
}

// The changes a pass leaves waiting (or failed) by where they belong: to each own root whose path leads
// to another folder now (by its folder), to the mirror root when that one's does, or elsewhere.
struct WaitingByRoot {
    std::map<std::string, std::size_t> roots;
    std::size_t mirror_root = 0;
    std::size_t elsewhere = 0;
    std::string first_elsewhere;
};

WaitingByRoot waiting_by_root(IndexDb& db, const SyncConfig& config, const Unapplied& unapplied,
                              const std::set<std::string>& replaced_roots, bool mirror_replaced) {
    WaitingByRoot out;
    auto count = [&](std::int64_t device, const std::string& path) {
        if (config.device_id && device != *config.device_id) {
            if (mirror_replaced) {
                ++out.mirror_root;
                return;
            }
        } else if (const auto m = map_root_path(config.roots, path); m && replaced_roots.contains(config.roots[m->index].local_path)) {
            ++out.roots[config.roots[m->index].local_path];
            return;
        }
        if (out.elsewhere++ == 0) out.first_elsewhere = path;
    };
    for (const PullRetry& r : db.retry_list()) count(r.change.device_id, r.change.path);
    for (const auto& [id, path] : unapplied.paths) {
        if (db.retry_has(id)) continue;
        const auto device = unapplied.devices.find(id);
        count(device == unapplied.devices.end() ? 0 : device->second, path);
    }
    return out;
}

// The end of a pass: idle, or "error" while changes wait or failed; `sync:error` for this pass's. While
// a root's path leads to another folder the text says so: its changes wait until the folder is back.
// When every change that waits is of such roots, the error is theirs alone: each of their rows shows its
// own count (`SyncStatusRec::root_errors`) and the other roots' rows their own state.
void finish_pass(SyncState& state, IndexDb& db, const SyncConfig& config, std::int64_t seq, const Unapplied& unapplied) {
    // Counted by the database: many changes may wait.
    std::size_t count = db.retry_count();
    std::string first;
    for (const auto& [id, path] : unapplied.paths) {
        if (!db.retry_has(id)) ++count;
        if (first.empty()) first = path;
    }
    if (count > 0 && first.empty()) {
        if (auto r = db.retry_first()) first = r->change.path;
    }
    std::optional<std::string> problem;
    WaitingByRoot waiting;
    if (count > 0) {
        std::vector<RootCfg> replaced;
        std::set<std::string> replaced_roots;
        for (const RootCfg& root : config.roots) {
            if (root.enabled && check_root_identity(state, root) == RootSeen::Replaced) {
                replaced.push_back(root);
                replaced_roots.insert(root.local_path);
            }
        }
        const bool mirror_replaced = check_mirror_root_identity(state, config) == RootSeen::Replaced;
        if (mirror_replaced) replaced.push_back(*mirror_root_as_root(config));
        // Read whole only while a root is replaced, to tell which of its changes are whose.
        if (!replaced.empty()) waiting = waiting_by_root(db, config, unapplied, replaced_roots, mirror_replaced);
        // The text names what keeps the other roots' rows in error: a change of theirs where one waits.
        const std::string why = replaced.empty()        ? first
                                : waiting.elsewhere > 0 ? waiting.first_elsewhere
                                                        : root_replaced_error(replaced).text();
        problem = fmt::format("Sunucudan çekme: {} dosya uygulanamadı: {}", count, why);
    }
    const bool of_roots = problem && waiting.elsewhere == 0 && (waiting.mirror_root > 0 || !waiting.roots.empty());
    state.with([&](SyncRecord& r) {
        r.status.pull_waiting_in_roots = waiting.roots;
        r.status.pull_waiting_in_mirror_root = waiting.mirror_root;
    });
    refresh_root_errors(state);
    status_pull_done(state, seq, problem, of_roots);
    if (problem && !unapplied.paths.empty()) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["message"] = *problem;
        state.emit("sync:error", payload);
    }
}

// The service answered the pass's first page below `since`. Only its own latest sequence (a last page
// with no change) tells that its data went back (restored): found so by two passes in a row, at the
// same `lastSeq`, the feed is read again from its beginning, which pushes nothing as deleted and keeps
// what the index knows of the edits here. True when it is restarted. Any other page below is refused.
bool feed_went_back(SyncState& state, const ChangesResp& feed, std::int64_t since, std::uint64_t restarts) {
    const bool head = !feed.more && feed.changes.empty();
    const bool restart = state.with([&](SyncRecord& r) {
        if (r.feed_restarts != restarts) return false;
        if (!head) {
            r.feed_behind_at.reset();
            return false;
        }
        if (r.feed_behind_at != since) {
            r.feed_behind_at = since;
            return false;
        }
        r.feed_behind_at.reset();
        restart_change_feed(r);
        (void)state.save_config_locked(r);
        return true;
    });
    if (restart) k_log.warn("sync: sunucunun sırası geriledi ({} < {}), değişiklikler baştan okunuyor", feed.seq, since);
    return restart;
}

}  // namespace

std::chrono::milliseconds pull_retry_delay(int attempts) {
    const int doublings = std::clamp(attempts - 1, 0, 20);
    return std::min<std::chrono::milliseconds>(k_pull_retry_first * (1LL << doublings), k_pull_retry_max);
}

Result<> sync_pull_pass(SyncState& state) {
    struct Start {
        Result<SyncClient> client;
        std::optional<std::int64_t> own_id;
        std::int64_t since = 0;
        std::uint64_t restarts = 0;
    };
    Start start{state.client(), std::nullopt, 0, 0};
    // Sync stopped meanwhile (the device unlinked, another account bound): the pass ends after the
    // change it applies, not at the end of the feed, without keeping the position of its page.
    const std::uint64_t generation = state.generation().load();
    auto stopped = [&] { return stopped_since(state, generation); };
    state.with([&](const SyncRecord& r) {
        start.own_id = r.config.device_id;
        start.since = r.config.last_seq;
        start.restarts = r.feed_restarts;
    });
    if (!start.client) return fail(start.client.error());
    if (!start.own_id) return {};
    const SyncClient& client = *start.client;
    follow_devices(state, client, *start.own_id);
    if (forget_missing_copies(state)) {
        state.with([&](SyncRecord& r) {
            restart_change_feed(r);
            start.since = r.config.last_seq;
            start.restarts = r.feed_restarts;
        });
    }

    std::int64_t since = start.since;
    Unapplied unapplied;
    unapplied.max = state.with([](const SyncRecord& r) { return r.pull_unapplied_max; });
    std::set<std::int64_t> hold_logged;
    PassDeletions pass_deletions;
    // Kept until a pass reads the feed to its end: one that fails before the held page still has it.
    const std::vector<HeldDeletes> confirmed = state.with([](const SyncRecord& r) { return r.pull_confirmed_holds; });
    // Own roots whose changes wait for the user's word from the held page on; the other roots go on.
    std::set<std::string> held_roots;
    for (;;) {
        if (stopped()) return {};
        auto page_request = client.request("GET", fmt::format("/api/sync/changes?since={}&limit={}", since, k_changes_page));
        page_request.max_body_in_memory = k_changes_page_max_bytes;
        auto answer = VL_TRY(client.send(std::move(page_request)));
        if (answer.status < 200 || answer.status > 299) return fail(http_failure(answer));
        ChangesResp feed = VL_TRY(read_changes_response(answer.body));
        // A page below the seq asked for would take `lastSeq` back and apply older changes again.
        if (feed.seq < since) {
            if (since != start.since || !feed_went_back(state, feed, since, start.restarts))
                return fail(decode_failure("the change feed went back"));
            // This device's commits noted past the restored feed's end would hide, as older than them,
            // the changes the feed brings from now on.
            const stdfs::path folder = state.with([](const SyncRecord& r) { return r.folder; });
            auto db = VL_TRY(IndexDb::open(folder));
            db->index_forget_commits_after(feed.seq);
            since = 0;
            start.since = 0;
            ++start.restarts;
            continue;
        }
        // A change at or below the seq asked for was read before, and the others count in the order of
        // their seq: applied as they stand, a repeated or reordered change would take a file back to an
        // older version.
        std::erase_if(feed.changes, [&](const NodeChange& c) { return c.seq <= since; });
        std::stable_sort(feed.changes.begin(), feed.changes.end(),
                         [](const NodeChange& x, const NodeChange& y) { return x.seq < y.seq; });

        struct Copies {
            SyncConfig config;
            DeviceNames names;
            stdfs::path folder;
        };
        const Copies copies = state.with([](const SyncRecord& r) { return Copies{r.config, r.device_folder_names, r.folder}; });
        auto db = VL_TRY(IndexDb::open(copies.folder));
        // The last live change of each node in the page: a deletion before it (a move, a file made
        // again) leaves the node alone, one after it ends the node.
        std::map<std::int64_t, std::size_t> last_live;
        for (std::size_t i = 0; i < feed.changes.size(); ++i) {
            const NodeChange& c = feed.changes[i];
            if (!c.is_deleted && !c.is_dir()) last_live[c.id] = i;
        }
        auto alive_after = [&](std::size_t i) {
            std::set<std::int64_t> out;
            for (const auto& [id, at] : last_live) {
                if (at >= i) out.insert(id);
            }
            return out;
        };
        const std::set<std::int64_t> alive = alive_after(0);
        if (since == start.since) {
            // Changes a hold put aside in an earlier pass wait until the user confirms it.
            PassDeletions waiting;
            const std::set<std::string> roots = sum_root_deletions(
                *db, copies.config, *start.own_id, waiting_for_word(*db, copies.config, *start.own_id), {}, {}, waiting);
            held_roots = roots_still_held(waiting, roots, confirmed);
        }
        // A page that would empty a root holds that root's changes, this page's and the later ones',
        // aside until the user confirms it; the rest of the page is applied.
        const std::set<std::string> touched =
            sum_root_deletions(*db, copies.config, *start.own_id, feed.changes, alive, held_roots, pass_deletions);
        for (const std::string& root : roots_to_hold(pass_deletions, touched, confirmed)) {
            k_log.warn("sync: sunucudan gelen silmeler bekletiliyor: {} ({} dosyadan {} silme)", root,
                       pass_deletions[root].files, pass_deletions[root].gone.size());
            held_roots.insert(root);
        }
        PageContext page{state, client, *db, copies.config, copies.names, &hold_logged};
        page.conflict_copies = db->retry_conflict_copies();
        if (since == start.since) {
            std::set<std::int64_t> in_page;
            for (const NodeChange& c : feed.changes) in_page.insert(c.id);
            // A transfer cut by a stop ends the pass as a stop does, not as a failure.
            if (auto retried = retry_deferred(page, *start.own_id, in_page, alive, held_roots, unapplied); !retried) {
                if (stopped()) return {};
                return fail(std::move(retried).error());
            }
        }
        for (std::size_t i = 0; i < feed.changes.size(); ++i) {
            const NodeChange& c = feed.changes[i];
            // A newer change of the node replaces the version waiting for another try.
            if (db->retry_has(c.id)) db->retry_drop(c.id);
            const bool own_commit = c.author_device_id && *c.author_device_id == *start.own_id;
            if (!own_commit && in_held_root(copies.config, held_roots, c, *start.own_id)) {
                // Put aside, never tried: counted among what the pass leaves unapplied.
                if (!unapplied.from_pages.contains(c.id) && unapplied.from_pages.size() >= unapplied.max)
                    return fail("too_large", fmt::format("{} dosya uygulanamadı; daha fazlası alınmadı", unapplied.from_pages.size()));
                db->retry_put(PullRetry{c, 0, wall_ms(state), std::nullopt});
                unapplied.from_pages.insert(c.id);
                continue;
            }
            // A folder's deletion looks at every node live after it; a file's only at its own.
            std::set<std::int64_t> later;
            if (c.is_deleted && c.is_dir()) {
                later = alive_after(i + 1);
            } else if (c.is_deleted) {
                if (auto it = last_live.find(c.id); it != last_live.end() && it->second > i) later.insert(c.id);
            }
            auto settled = settle(page, c, apply_change(page, c, later, *start.own_id), 1, unapplied);
            if (!settled) {
                if (stopped()) return {};
                return fail(std::move(settled).error());
            }
            if (stopped()) return {};
        }

        // The feed was restarted meanwhile (a new mirror, a new key): the restart wins, and the next
        // pass reads from its beginning.
        const bool kept = state.with([&](SyncRecord& r) {
            if (r.feed_restarts != start.restarts) return false;
            r.feed_behind_at.reset();
            // Saved only when it moved: a pull that finds nothing new writes nothing.
            if (r.config.last_seq != feed.seq) {
                r.config.last_seq = feed.seq;
                (void)state.save_config_locked(r);
            }
            return true;
        });
        if (!kept) {
            state.pull_requested().store(true);
            state.wake().notify();
            return {};
        }
        if (!feed.more) {
            const std::vector<HeldDeletes> held = waiting_holds(*db, copies.config, *start.own_id, held_roots);
            state.with([&](SyncRecord& r) {
                r.pull_held_deletes = held;
                // Used up, or no longer needed; one a rescan gave meanwhile stays for the next pass.
                std::erase_if(r.pull_confirmed_holds, [&](const HeldDeletes& h) {
                    return std::find(confirmed.begin(), confirmed.end(), h) != confirmed.end();
                });
            });
            finish_pass(state, *db, copies.config, feed.seq, unapplied);
            emit_sync_changed(state);
            if (held.empty()) return {};
            Error e = held_deletes_error(held);
            std::size_t deletes = 0;
            for (const HeldDeletes& h : held) deletes += h.deletes;
            e.user_text = fmt::format("sunucudan gelen {} dosya silmesi bekletiliyor: {}; silmeyi onaylamak için "
                                      "yeniden tarayın.", deletes, held.front().local_path);
            return fail(std::move(e));
        }
        if (feed.seq == since) return fail(decode_failure("the change feed did not advance"));
        since = feed.seq;
    }
}

}  // namespace velorn::core::sync
