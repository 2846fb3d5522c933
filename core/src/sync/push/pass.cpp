#include "core/src/sync/push/pass.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/push/steps.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {

namespace {

// The confirmations `used` (read as the pass began) of the roots it scanned whole are used up, or no
// longer needed; one a rescan gave meanwhile stays for the next pass.
template <typename ScannedWhole>
void use_up_confirmations(SyncState& state, const std::vector<HeldDeletes>& used, const ScannedWhole& scanned_whole) {
    state.with([&](SyncRecord& r) {
        std::erase_if(r.confirmed_holds, [&](const HeldDeletes& h) {
            return scanned_whole(h.local_path) && std::find(used.begin(), used.end(), h) != used.end();
        });
    });
}

}  // namespace

Result<> sync_push_pass(SyncState& state, std::optional<std::vector<std::filesystem::path>> changed) {
    // Sync stopped meanwhile: nothing more goes up (a long upload would hold the stop for as long).
    const std::uint64_t generation = state.generation().load();
    ScanInput in;
    const std::filesystem::path folder = state.with([&](SyncRecord& r) {
        in.config = r.config;
        in.ignore_rules = r.ignore_rules;
        in.mirror_targets = mirror_scan_targets(r.config, r.device_folder_names, r.device_roots);
        // Kept until a push that gets its deletions to the service: one that fails first still has it.
        in.confirmed_holds = r.confirmed_holds;
        in.hash_new_large_later = true;
        return r.folder;
    });
    if (changed) {
        std::vector<std::filesystem::path> scope;
        for (const auto& p : *changed) {
            if (p.has_parent_path() && p.parent_path() != p) scope.push_back(p.parent_path());
        }
        in.scope = std::move(scope);
    }
    if (!in.config.device_id) return {};
    // A root this run has not looked at yet is the folder its path leads to now; the scan checks each
    // root against its folder.
    for (const RootCfg& root : in.config.roots) {
        if (root.enabled) (void)check_root_identity(state, root);
    }
    in.mirror_root_replaced = check_mirror_root_identity(state, in.config) == RootSeen::Replaced;
    state.with([&](const SyncRecord& r) {
        in.root_folders = r.root_folders;
        in.file_root_links = r.file_root_links;
    });
    auto db = VL_TRY(IndexDb::open(folder));
    ScanOutput scan = scan_push_targets(in, *db);
    // What a rescan may confirm next: this pass's holds, and the earlier ones of roots this pass did not
    // look at as a whole (a scan of some folders speaks only for them). A hold left from a root that was
    // scanned since is gone, so it can never confirm a later emptying.
    const auto scanned_whole = [&](const std::string& root) {
        return !in.scope || std::any_of(in.scope->begin(), in.scope->end(), [&](const std::filesystem::path& s) {
                   return path_at_or_below(root, s);
               });
    };
    state.with([&](SyncRecord& r) {
        std::erase_if(r.held_deletes, [&](const HeldDeletes& old) {
            return scanned_whole(old.local_path) ||
                   std::any_of(scan.held.begin(), scan.held.end(),
                               [&](const HeldDeletes& h) { return h.local_path == old.local_path; });
        });
        r.held_deletes.insert(r.held_deletes.end(), scan.held.begin(), scan.held.end());
    });
    if (!scan.pending.empty()) {
        if (stopped_since(state, generation)) return fail("cancelled");
        status_begin_upload(state, scan.pending.size());
        const SyncClient client = VL_TRY(state.client());
        // A stop before the client was made would not cut its requests.
        if (stopped_since(state, generation)) return fail("cancelled");
        auto to_commit =
            VL_TRY(upload_missing_blocks(state, client, std::move(scan.pending), scan.pure_moves, scan.unreadable, generation));
        auto committed = commit_changes(state, client, *db, std::move(to_commit));
        if (!committed) {
            // Entries the service refused were answered for: the deletions it took are done.
            if (committed.error().code == "commit_refused") use_up_confirmations(state, in.confirmed_holds, scanned_whole);
            return committed;
        }
    }
    use_up_confirmations(state, in.confirmed_holds, scanned_whole);
    // The other roots went up; a root whose path leads to another folder is not synced until it is back.
    if (!scan.replaced.empty()) return fail(root_replaced_error(scan.replaced));
    if (!scan.held.empty()) return fail(held_deletes_error(scan.held));
    // Files there that could not be read are not on the service: the pass says so, not "idle".
    if (!scan.unreadable.empty()) {
        return fail("unreadable", fmt::format("{} dosya okunamadı: {}", scan.unreadable.size(), scan.unreadable.front()));
    }
    return {};
}

}  // namespace velorn::core::sync
