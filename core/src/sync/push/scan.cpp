// The change scan of the push pass: walk the targets, compare each file with its index row, hash what
// changed, find renames (same content, or mostly the same blocks) and deletions. Deletions a root only
// seems to ask for (its marker gone while it is empty, or most of its files gone at once) are held back
// unless the user confirmed them, as are the files below a folder where a drive was mounted and is not.

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/ignore.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/push/pass.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/scan_rows.hpp"
#include "core/src/sync/walk.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

struct VanishedRow {
    std::int64_t ns;
    RelRow row;
    std::size_t target = 0;  // index into the scan's targets
    bool confirmed = false;  // the user confirmed this deletion in a hold of its own
};

// A folder of a target where a scan saw a drive mounted and that is not a mount point now, with the
// index rows below it whose files are gone.
struct AwayMount {
    std::string rel;
    stdfs::path local;
    std::vector<RelRow> gone;
    bool known_below = false;  // the index holds rows below it
};

bool in_scope(const std::optional<std::vector<stdfs::path>>& scope, const stdfs::path& p) {
    if (!scope) return true;
    return std::any_of(scope->begin(), scope->end(),
                       [&](const stdfs::path& s) { return path_at_or_below(p, s) || path_at_or_below(s, p); });
}

std::string seen_key(std::int64_t ns, std::string_view rel) { return std::to_string(ns) + ":" + std::string(rel); }

// A root the service keeps in the Secure Area: its files must never reach the service as they are, and
// the push encrypts nothing, so it sends none of them.
bool is_secure_root(const SyncConfig& c, const RootCfg& root) {
    const std::string_view rel = trim_slashes(root.rel_path);
    return std::any_of(c.secure_roots.begin(), c.secure_roots.end(),
                       [&](const std::string& s) { return trim_slashes(s) == rel; });
}

// The local folders of the roots the service keeps in the Secure Area, links resolved.
std::vector<stdfs::path> secure_folders(const SyncConfig& c) {
    std::vector<stdfs::path> out;
    for (const RootCfg& root : c.roots) {
        if (!is_secure_root(c, root)) continue;
        if (auto p = weak_canonicalize(root.local_path)) out.push_back(p->lexically_normal());
    }
    return out;
}

// A root at or inside a secure root's folder: scanned, it would send that root's files.
bool inside_secure_folder(const std::vector<stdfs::path>& secure, const RootCfg& root) {
    const auto p = weak_canonicalize(root.local_path);
    return p && std::any_of(secure.begin(), secure.end(),
                            [&](const stdfs::path& s) { return path_at_or_below(p->lexically_normal(), s); });
}

// `inner`'s path below `outer` when it lies strictly inside it, both with links resolved.
std::optional<std::string> folder_below(const stdfs::path& inner, const stdfs::path& outer) {
    const auto in = weak_canonicalize(inner);
    const auto out = weak_canonicalize(outer);
    if (!in || !out || !path_at_or_below(*in, *out) || in->lexically_normal() == out->lexically_normal()) {
        return std::nullopt;
    }
    return in->lexically_relative(*out).generic_string();
}

// The folders below an own folder root that its scan leaves out, neither their files nor their rows
// looked at: the mirror root (the copies of other devices there are not this device's files; sent as
// its own they would come back nested in every copy, without end) and the folders of secure roots.
std::vector<std::string> skipped_below(const SyncConfig& c, const std::vector<stdfs::path>& secure,
                                       const stdfs::path& root) {
    std::vector<std::string> out;
    if (const auto mirror_root = mirror_root_folder(c)) {
        if (auto rel = folder_below(*mirror_root, root)) out.push_back(std::move(*rel));
    }
    for (const stdfs::path& s : secure) {
        if (auto rel = folder_below(s, root)) out.push_back(std::move(*rel));
    }
    return out;
}

bool at_or_below_any(const std::vector<std::string>& prefixes, std::string_view rel) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return path_covers(p, rel); });
}

// Notes the folders of target `t` where the walk met another file system, and gives those it met there
// before that are not mount points now (a drive not mounted: the folder on the disk below is seen).
std::vector<AwayMount> away_mounts(IndexDb& db, const ScanTarget& t, const std::vector<std::string>& walked) {
    std::vector<std::string> mounted;
    for (const std::string& w : walked) {
        if (auto rel = rel_path_below_root(t.root, w)) {
            // Unnoted, the drive's files would be taken for deletions once it is not mounted.
            if (!db.mount_put(t.ns, *rel)) k_log.warn("sync: sürücü klasörü dizine yazılamadı: {}", *rel);
            mounted.push_back(std::move(*rel));
        }
    }
    std::vector<AwayMount> away;
    for (std::string& rel : db.mount_rels(t.ns)) {
        if (std::find(mounted.begin(), mounted.end(), rel) != mounted.end()) continue;
        auto local = local_path_for_rel({t.root}, rel);
        // Another root's, or mounted but not entered (ignored, unreadable): nothing to say here.
        if (!local || is_mount_point(*local)) continue;
        away.push_back(AwayMount{std::move(rel), std::move(*local), {}});
    }
    return away;
}

std::vector<ScanTarget> build_targets(const ScanInput& in, const std::vector<stdfs::path>& secure) {
    std::vector<ScanTarget> targets;
    const SyncConfig& c = in.config;
    for (const RootCfg& root : c.roots) {
        if (!root.enabled) continue;
        if (is_secure_root(c, root) || inside_secure_folder(secure, root)) {
            k_log.info("sync: Güvenli Alan kökü yüklenmiyor: {}", debug_quoted(root.rel_path));
            continue;
        }
        targets.push_back(ScanTarget{*c.device_id, root});
    }
    if (in.mirror_root_replaced) return targets;
    for (ScanTarget& t : share_scan_targets(c)) targets.push_back(std::move(t));
    for (const ScanTarget& t : in.mirror_targets) {
        if (exists_no_follow(t.root.local_path)) targets.push_back(t);
    }
    return targets;
}

// A file whose size or time differs from its row (or that has none): hashed before it is compared.
struct Candidate {
    stdfs::path file;
    std::string rel;
    std::int64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::int64_t mtime_s = 0;
    std::int64_t ctime_ms = 0;
    FileId id;  // the file the walk listed: another one at its name by then is not read
    std::optional<FileRow> row;
    std::optional<FileHashes> hashed;  // none: unreadable, left for the next pass
    bool unreadable = false;           // none, and not for being gone (`is_unreadable`)
    std::int64_t hashed_at_ms = 0;     // when its hashing began
};

// The upsert of a candidate whose content differs from its row.
PendingChange upsert_of(Candidate& k, std::int64_t ns) {
    FileHashes& hashed = *k.hashed;
    PendingChange c;
    c.size = hashed.size;
    c.base_version_id = k.row ? k.row->version_id : std::nullopt;
    c.path = k.rel;
    c.hash = hashed.hash;
    c.blocks = hashed.blocks;
    c.mtime = utc_text_from_seconds(k.mtime_s);
    c.local_path = k.file;
    c.upload_blocks = std::move(hashed.blocks);
    c.ns = ns;
    c.scanned_size = k.size;
    c.scanned_mtime_ms = settled_mtime_ms(k.mtime_ms, k.ctime_ms, k.hashed_at_ms);
    return c;
}

// A new file left for the upload to hash.
struct LaterFile {
    Candidate file;
    std::int64_t ns;
};

struct Refresh {
    std::int64_t ns;
    std::string rel;
    FileRow row;
};

// A target's index rows, read on a thread of their own while the walk lists its files (the database is
// not touched by anything else until they are taken). Read at once when no thread can be had.
class RowsAhead {
public:
    RowsAhead(IndexDb& db, std::int64_t ns, std::string rel_path) {
        auto t = NamedThread::spawn("velorn-sync-rows", [this, &db, ns, rel_path = std::move(rel_path)] {
            m_rows = db.index_scan_rows(ns, rel_path);
            m_ready.store(true, std::memory_order_release);
        });
        if (t) {
            m_thread = std::move(*t);
        } else {
            m_rows = db.index_scan_rows(ns, rel_path);
            m_ready.store(true, std::memory_order_release);
        }
    }
    RowsAhead(const RowsAhead&) = delete;
    RowsAhead& operator=(const RowsAhead&) = delete;
    ~RowsAhead() {
        if (m_thread.joinable()) m_thread.join();
    }

    bool ready() const { return m_ready.load(std::memory_order_acquire); }
    // Waits for the rows; once only.
    ScanRows take() {
        if (m_thread.joinable()) m_thread.join();
        return std::move(m_rows);
    }

private:
    ScanRows m_rows;
    std::atomic<bool> m_ready{false};
    NamedThread m_thread;
};

// A file the walk gave before the rows were there.
struct WalkedEarly {
    std::string rel;
    struct stat st;
};

// Hashes the candidates on up to `k_hash_workers` threads (files are independent; the results stay in
// the candidates' order).
void hash_candidates(std::vector<Candidate>& list) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < list.size(); i = next.fetch_add(1)) {
            list[i].hashed_at_ms = hash_clock_ms();
            auto hashed = hash_file_blocks(list[i].file, {}, {}, list[i].id);
            if (hashed) {
                list[i].hashed = std::move(*hashed);
            } else {
                list[i].unreadable = is_unreadable(hashed.error());
            }
        }
    };
    std::vector<NamedThread> helpers;
    const std::size_t wanted = std::min<std::size_t>(k_hash_workers, list.size()) - (list.empty() ? 0 : 1);
    for (std::size_t i = 0; i < wanted; ++i) {
        auto t = NamedThread::spawn("velorn-sync-hash", work);
        if (!t) break;
        helpers.push_back(std::move(*t));
    }
    work();
    for (NamedThread& t : helpers) t.join();
}

}  // namespace

bool is_unreadable(const Error& e) {
    if (e.os_errno == 0) return false;  // stopped, or no fault of the file system ("cancelled", "crypto")
    switch (e.os_errno) {
        case ENOENT: case ENOTDIR: case ELOOP: case EINVAL:  // gone, or no regular file now
            return false;
        default:
            return true;
    }
}

ScanOutput scan_push_targets(const ScanInput& in, IndexDb& db) {
    ScanOutput out;
    if (!in.config.device_id) return out;
    const std::vector<stdfs::path> secure = secure_folders(in.config);
    const std::vector<ScanTarget> targets = build_targets(in, secure);
    if (in.mirror_root_replaced) {
        k_log.warn("sync: ayna klasörünün yolu başka bir yere gidiyor, kopyalar taranmadı");
        if (auto mirror_root = mirror_root_as_root(in.config)) out.replaced.push_back(std::move(*mirror_root));
    }
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> listed;
    std::vector<VanishedRow> vanished;
    std::vector<Refresh> refreshed;
    std::vector<std::size_t> indexed(targets.size(), 0);
    // Roots whose confirmed hold was for an empty root: their deletions need no second word.
    std::vector<bool> empty_root_confirmed(targets.size(), false);
    std::vector<LaterFile> later;

    for (std::size_t ti = 0; ti < targets.size(); ++ti) {
        const ScanTarget& t = targets[ti];
        std::vector<RootCfg> same_ns;
        for (const ScanTarget& o : targets) {
            if (o.ns == t.ns) same_ns.push_back(o.root);
        }
        const stdfs::path local_root(t.root.local_path);
        if (!exists_no_follow(local_root)) continue;
        // An own root is the folder noted for it: a path that leads to another one now (the root moved
        // away, a link or another folder put in its place) is neither walked nor marked, and the rows of
        // the root are not taken for deletions; a path that leads to no folder is a root that is away.
        const auto not_the_root = [&] {
            k_log.warn("sync: kökün yolu başka bir yere gidiyor, taranmadı: {}", local_root.string());
            out.replaced.push_back(t.root);
        };
        std::vector<FileId> noted;
        if (t.ns == *in.config.device_id) {
            if (auto it = in.root_folders.find(root_folder_path(t.root).string()); it != in.root_folders.end()) noted = it->second;
        } else if (const auto mirror_root = mirror_root_folder(in.config)) {
            // A copy's folder is the one reached from the mirror root with no link followed: a link put
            // in place of a folder on the way (the device's folder, a share owner's) leads elsewhere.
            auto held = open_folder_below_root(*mirror_root, root_folder_path(t.root), false);
            struct stat st {};
            if (!held && held.error().os_errno == ELOOP) {
                not_the_root();
                continue;
            }
            if (!held || ::fstat(held->get(), &st) != 0) continue;
            noted = {FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
        }
        const auto leads_elsewhere = [&] {
            if (noted.empty()) return false;
            const auto now = folder_id(root_folder_path(t.root));
            return now && std::find(noted.begin(), noted.end(), *now) == noted.end();
        };
        if (!noted.empty() && !folder_id(root_folder_path(t.root))) continue;
        if (leads_elsewhere()) {
            not_the_root();
            continue;
        }
        const std::size_t later_before = later.size();
        // The index rows the target covers (an empty relPath covers the whole namespace), read while the
        // walk goes on: the files it gives before they are there wait in `early`.
        RowsAhead ahead(db, t.ns, t.root.rel_path);
        const std::vector<std::string> skipped = !t.root.is_file() && t.ns == *in.config.device_id
                                                     ? skipped_below(in.config, secure, local_root)
                                                     : std::vector<std::string>{};
        ScanRows target_rows;
        std::vector<bool> row_seen;
        bool have_rows = false;
        const auto rows_in = [&] {
            target_rows = ahead.take();
            have_rows = true;
            if (!skipped.empty()) {
                std::vector<std::string> skipped_rels;
                for (const std::string& s : skipped) {
                    if (auto rel = rel_path_below_root(t.root, s)) skipped_rels.push_back(std::move(*rel));
                }
                target_rows.drop_if([&](std::string_view rel) { return at_or_below_any(skipped_rels, rel); });
            }
            indexed[ti] = target_rows.size();
            row_seen.assign(target_rows.size(), false);
        };
        // Only this device's own folder roots carry a marker; mirrors live under the mirror root. With the
        // marker in place the rows' count is not needed before the walk.
        const bool marked_root = !t.root.is_file() && t.ns == *in.config.device_id;
        const bool marker_missing = marked_root && !exists_no_follow(local_root / k_root_marker);
        if (marker_missing) rows_in();
        if (marker_missing && check_root_marker(local_root, target_rows.size()) == RootMarker::MissingWhileEmpty) {
            const HeldDeletes hold{t.root.local_path, target_rows.size(), target_rows.size(),
                                   HoldReason::MarkerMissing};
            if (!hold_confirmed(in.confirmed_holds, hold)) {
                k_log.warn("sync: kök boş ve işareti yok, silmeler bekletildi: {} ({} dosya)", local_root.string(),
                           target_rows.size());
                out.held.push_back(hold);
                continue;
            }
            empty_root_confirmed[ti] = true;
            (void)create_root_marker(local_root);
        }
        const stdfs::path ignore_base = t.root.is_file() ? local_root.parent_path() : local_root;
        const IgnoreMatcher matcher = build_ignore_matcher(ignore_base, in.ignore_rules);
        // Each file is compared with its row as the walk gives it: an unchanged one costs its directory
        // entry, its stat and a search of the rows, and nothing is copied for it (but for those the walk
        // gave before the rows were there).
        // Only a later target of the same namespace can hold rows of files this one walks: for it,
        // what this one saw is also noted by path.
        const bool later_same_ns =
            std::any_of(targets.begin() + static_cast<std::ptrdiff_t>(ti) + 1, targets.end(),
                        [&](const ScanTarget& o) { return o.ns == t.ns; });
        std::vector<Candidate> to_hash;
        std::string rel;  // the file's service path, its storage reused
        const auto consider = [&](std::string_view walked, const struct stat& st) {
            if (!t.root.is_file() && walked == k_root_marker) return;
            auto local_file = [&] { return t.root.is_file() ? local_root : local_root / walked; };
            if (in.scope && !in_scope(in.scope, local_file())) return;
            if (t.root.is_file()) {
                rel.assign(t.root.rel_path);
            } else if (!rel_path_below_root(t.root, walked, rel)) {
                return;
            }
            if (!is_safe_rel_path(rel)) {
                k_log.debug("sync: taşınabilir olmayan ad atlandı: {}", debug_quoted(rel));
                return;
            }
            const std::optional<std::size_t> found = target_rows.find(rel);
            if (found) row_seen[*found] = true;
            if (later_same_ns) seen.insert(seen_key(t.ns, rel));
            const auto size = static_cast<std::int64_t>(st.st_size);
            const std::int64_t mtime = mtime_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            if (found && target_rows.committed_as(*found, size, mtime)) return;
            std::optional<FileRow> row = found ? std::optional<FileRow>(target_rows.file_row(*found)) : std::nullopt;
            // Without a committed version the file is new whatever its hash: it goes up in any case.
            const bool new_large = in.hash_new_large_later && (!row || !row->version_id) &&
                                   size > static_cast<std::int64_t>(k_block_size);
            Candidate k{local_file(),
                        rel,
                        size,
                        mtime,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        mtime_ms_from(st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
                        FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                        std::move(row),
                        {}};
            if (new_large) {
                later.push_back(LaterFile{std::move(k), t.ns});
            } else {
                to_hash.push_back(std::move(k));
            }
        };
        // A folder root's files below it (with their stat), or a file root itself (links followed).
        std::vector<AwayMount> away;
        std::vector<WalkedEarly> early;
        const auto rows_now = [&] {
            rows_in();
            for (const WalkedEarly& e : early) consider(e.rel, e.st);
            early = {};
        };
        bool swapped = false;
        if (t.root.is_file()) {
            if (!have_rows) rows_in();
            // A file root that was no link is read as the file at its path: a link put there since is
            // not followed (it could lead to any file of the user's).
            const auto noted_link = noted.empty() ? in.file_root_links.end() : in.file_root_links.find(t.root.local_path);
            const bool follow = noted_link == in.file_root_links.end() || noted_link->second;
            struct stat st {};
            if (follow ? ::stat(local_root.c_str(), &st) == 0 : ::lstat(local_root.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    swapped = true;
                } else {
                    consider({}, st);
                }
            }
            swapped = swapped || leads_elsewhere();
        } else {
            FileWalk walk(local_root, &matcher, noted);
            while (const WalkedFile* f = walk.next_file()) {
                if (at_or_below_any(skipped, f->rel)) continue;
                if (!have_rows) {
                    if (!ahead.ready()) {
                        early.push_back(WalkedEarly{f->rel, f->st});
                        continue;
                    }
                    rows_now();
                }
                consider(f->rel, f->st);
            }
            if (!have_rows) rows_now();
            // Swapped before the walk opened it, or while it went on: what it listed may be another
            // folder's, and the rows it did not meet are no deletions.
            swapped = walk.other_folder() || leads_elsewhere();
            if (!swapped) away = away_mounts(db, t, walk.mount_points());
        }
        if (swapped) {
            not_the_root();
            later.erase(later.begin() + static_cast<std::ptrdiff_t>(later_before), later.end());
            continue;
        }

        hash_candidates(to_hash);
        for (Candidate& k : to_hash) {
            if (!k.hashed) {
                if (k.unreadable) out.unreadable.push_back(k.rel);
                continue;
            }
            FileHashes& hashed = *k.hashed;
            const std::optional<FileRow>& row = k.row;
            if (!row || !row->version_id || row->hash != hashed.hash) {
                out.pending.push_back(upsert_of(k, t.ns));
            } else {
                // Same content, only the size or time moved.
                refreshed.push_back(Refresh{t.ns, k.rel,
                                            FileRow{k.size, settled_mtime_ms(k.mtime_ms, k.ctime_ms, k.hashed_at_ms), row->hash,
                                                    row->version_id, join_blocks(hashed.blocks)}});
            }
        }

        for (AwayMount& a : away) {
            for (std::size_t i = 0; i < target_rows.size() && !a.known_below; ++i) {
                a.known_below = path_covers(a.rel, target_rows.rel(i));
            }
        }
        for (std::size_t i = 0; i < target_rows.size(); ++i) {
            if (row_seen[i]) continue;
            const std::string_view row_rel = target_rows.rel(i);
            if (!seen.empty() && seen.contains(seen_key(t.ns, row_rel))) continue;
            auto local = local_path_for_rel(same_ns, row_rel);
            if (!local) continue;
            if (!in_scope(in.scope, *local)) continue;
            // Still there, unless only under another spelling (renamed in case on a disk that does not
            // tell cases apart: the walk listed it by its new name, so it is a move). A path that cannot
            // be looked at now (a failing disk or share) is not gone.
            if (!gone_no_follow(*local) && (t.root.is_file() || !spelled_otherwise_below(local_root, *local))) continue;
            if (!listed.insert(seen_key(t.ns, row_rel)).second) continue;
            RelRow r = target_rows.rel_row(i);
            if (auto a = std::find_if(away.begin(), away.end(), [&](const AwayMount& m) { return at_or_below_any({m.rel}, r.rel); });
                a != away.end()) {
                a->gone.push_back(std::move(r));
                continue;
            }
            vanished.push_back(VanishedRow{t.ns, std::move(r), ti});
        }
        for (AwayMount& a : away) {
            if (!a.known_below) {
                db.mount_drop(t.ns, a.rel);
                continue;
            }
            if (a.gone.empty()) continue;
            const HeldDeletes hold{a.local.string(), a.gone.size(), a.gone.size(), HoldReason::MarkerMissing};
            if (hold_confirmed(in.confirmed_holds, hold)) {
                for (RelRow& r : a.gone) vanished.push_back(VanishedRow{t.ns, std::move(r), ti, true});
                db.mount_drop(t.ns, a.rel);
                continue;
            }
            k_log.warn("sync: sürücü bağlı değil, altındaki silmeler bekletildi: {} ({} dosya)", a.local.string(), a.gone.size());
            out.held.push_back(hold);
        }
    }

    // The refreshed rows go to the index in one transaction.
    if (!refreshed.empty()) {
        db.begin_writes();
        for (const Refresh& r : refreshed) db.index_upsert(r.ns, r.rel, r.row, std::nullopt);
        db.end_writes();
    }

    // New large files: hashed now when a file of their namespace vanished (it may have moved there),
    // otherwise by the upload.
    {
        std::vector<Candidate> now;
        std::vector<std::int64_t> now_ns;
        for (LaterFile& f : later) {
            const bool may_be_move = std::any_of(vanished.begin(), vanished.end(),
                                                 [&](const VanishedRow& v) { return v.ns == f.ns; });
            if (may_be_move) {
                now.push_back(std::move(f.file));
                now_ns.push_back(f.ns);
                continue;
            }
            PendingChange c;
            c.path = std::move(f.file.rel);
            c.mtime = utc_text_from_seconds(f.file.mtime_s);
            c.local_path = std::move(f.file.file);
            c.ns = f.ns;
            c.scanned_size = f.file.size;
            c.scanned_mtime_ms = f.file.mtime_ms;
            c.scanned_id = f.file.id;
            c.hash_later = true;
            out.pending.push_back(std::move(c));
        }
        hash_candidates(now);
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i].hashed) {
                out.pending.push_back(upsert_of(now[i], now_ns[i]));
            } else if (now[i].unreadable) {
                out.unreadable.push_back(now[i].rel);
            }
        }
    }

    // Moves: a new file whose content (or most of its blocks) matches a vanished row of its namespace,
    // the first such row in order. The rows are looked up by content and by block, so a folder of many
    // files renamed (or replaced) at once costs no pass over every vanished row per file.
    std::set<std::string> used_sources;
    std::vector<bool> taken(vanished.size(), false);
    const auto content_key = [](std::int64_t ns, std::string_view hash) { return std::to_string(ns) + ":" + std::string(hash); };
    struct ByContent {
        std::vector<std::size_t> rows;
        std::size_t next = 0;  // rows before it are taken or their path is used
    };
    std::unordered_map<std::string, ByContent> by_content;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_block;  // one entry per occurrence
    std::vector<std::vector<std::string>> pieces_of(vanished.size());
    for (std::size_t i = 0; i < vanished.size(); ++i) {
        by_content[content_key(vanished[i].ns, vanished[i].row.row.hash)].rows.push_back(i);
        if (!vanished[i].row.row.blocks) continue;
        pieces_of[i] = split_blocks(*vanished[i].row.row.blocks);
    }
    for (std::size_t i = 0; i < vanished.size(); ++i) {
        for (const std::string& piece : pieces_of[i]) by_block[piece].push_back(i);
    }
    const auto usable = [&](std::size_t i) { return !taken[i] && !used_sources.contains(vanished[i].row.rel); };
    for (PendingChange& c : out.pending) {
        if (c.is_delete || c.base_version_id || !c.hash) continue;
        if (auto found = by_content.find(content_key(c.ns, *c.hash)); found != by_content.end()) {
            ByContent& rows = found->second;
            while (rows.next < rows.rows.size() && !usable(rows.rows[rows.next])) ++rows.next;
            if (rows.next < rows.rows.size()) {
                const std::size_t i = rows.rows[rows.next];
                c.moved_from = vanished[i].row.rel;
                c.base_version_id = vanished[i].row.row.version_id;
                used_sources.insert(vanished[i].row.rel);
                taken[i] = true;
                out.pure_moves.insert(c.path);
                continue;
            }
        }
        if (c.upload_blocks.empty()) continue;
        // Per vanished row of the namespace: how many of its blocks the file holds.
        std::unordered_map<std::size_t, std::size_t> shared_of;
        const std::set<std::string_view> distinct(c.upload_blocks.begin(), c.upload_blocks.end());
        for (const std::string_view b : distinct) {
            const auto rows = by_block.find(b);
            if (rows == by_block.end()) continue;
            for (const std::size_t i : rows->second) {
                if (vanished[i].ns == c.ns && usable(i)) ++shared_of[i];
            }
        }
        std::optional<std::size_t> best;
        std::size_t best_shared = 0;
        for (const auto& [i, shared] : shared_of) {
            if (2 * shared < std::max(pieces_of[i].size(), c.upload_blocks.size())) continue;
            if (shared > best_shared || (shared == best_shared && best && i < *best)) {
                best = i;
                best_shared = shared;
            }
        }
        if (best) {
            const VanishedRow& v = vanished[*best];
            k_log.info("sync: taşıma+değişiklik {} → {} ({}/{} blok ortak)", v.row.rel, c.path, best_shared,
                       c.upload_blocks.size());
            c.moved_from = v.row.rel;
            c.base_version_id = v.row.row.version_id;
            used_sources.insert(v.row.rel);
            taken[*best] = true;
        }
    }
    {
        std::vector<VanishedRow> left;
        for (std::size_t i = 0; i < vanished.size(); ++i) {
            if (!taken[i]) left.push_back(std::move(vanished[i]));
        }
        vanished = std::move(left);
    }

    // What is left are deletions; a root that would lose all (or most) of its files keeps them for now.
    std::vector<std::size_t> deletes(targets.size(), 0);
    for (const VanishedRow& v : vanished) deletes[v.target] += v.confirmed ? 0 : 1;
    std::vector<bool> held(targets.size(), false);
    for (std::size_t ti = 0; ti < targets.size(); ++ti) {
        if (empty_root_confirmed[ti] || !deletes_need_confirmation(deletes[ti], indexed[ti])) continue;
        const HeldDeletes hold{targets[ti].root.local_path, deletes[ti], indexed[ti], HoldReason::MostFilesGone};
        if (hold_confirmed(in.confirmed_holds, hold)) continue;
        held[ti] = true;
        k_log.warn("sync: {} dosyadan {} tanesi birden silinmiş, silmeler bekletildi: {}", indexed[ti], deletes[ti],
                   targets[ti].root.local_path);
        out.held.push_back(hold);
    }
    for (VanishedRow& v : vanished) {
        if (held[v.target] && !v.confirmed) continue;
        PendingChange d;
        d.path = v.row.rel;
        d.is_delete = true;
        d.ns = v.ns;
        out.pending.push_back(std::move(d));
    }
    return out;
}

}  // namespace velorn::core::sync
