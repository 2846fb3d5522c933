// The commit of the push pass: one request per namespace and batch of 1000; each batch's results go
// into the index as soon as its answer is read, so a failing later batch keeps the earlier ones.
// The answer's `seq` is not taken as `lastSeq`: other devices' changes before it may not have been
// pulled yet; the pull pass reads past this device's own commits instead.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>
#include <string_view>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/push/steps.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;

// Writes one batch's results; returns the conflicts it found. The paths the service refused are added
// to `refused`.
std::vector<ConflictRec> apply_results(SyncState& state, IndexDb& db, std::int64_t ns,
                                       const std::vector<const PendingChange*>& batch, const CommitResp& resp,
                                       std::vector<std::string>& refused) {
    std::vector<ConflictRec> conflicts;
    std::set<std::string_view> answered;
    db.begin_writes();
    for (std::size_t i = 0; i < resp.results.size(); ++i) {
        const CommitResult& r = resp.results[i];
        answered.insert(r.path);
        if (r.status == "missing_blocks") {
            k_log.warn("sync: eksik blok [{}]", fmt::join(r.missing_blocks.value_or(std::vector<std::string>{}), ", "));
            refused.push_back(r.path);
            continue;
        }
        if (r.status != "ok" && r.status != "conflict") {
            k_log.warn("sync: {} → {} {}", r.path, r.status, r.message.value_or(""));
            refused.push_back(r.path);
            continue;
        }
        const PendingChange* match = nullptr;
        // Results come in the order of the batch; any other order is searched.
        if (i < batch.size() && batch[i]->path == r.path && batch[i]->ns == ns) {
            match = batch[i];
        } else {
            for (const PendingChange* c : batch) {
                if (c->path == r.path && c->ns == ns) {
                    match = c;
                    break;
                }
            }
        }
        // A conflict leaves the row as it was: the local content is not what the service holds as the
        // node's head, so it still counts as unsynced and a later pull keeps it as a conflict copy
        // instead of overwriting it.
        // An "ok" for new content must say which version it made: a row that kept the old one would
        // send the next edit against a stale base, and the service would take it for a conflict.
        if (match && r.status == "ok" && !match->is_delete && !r.version_id) {
            k_log.warn("sync: {} için sürüm numarası gelmedi", r.path);
            refused.push_back(r.path);
            continue;
        }
        if (match && r.status == "ok") {
            if (match->moved_from) db.index_delete(ns, *match->moved_from);
            if (match->is_delete) {
                db.index_delete(ns, r.path);
            } else {
                // The row describes the content that was hashed and committed, with the length and
                // time it had then; a later edit therefore still shows as a change.
                db.index_upsert(ns, r.path,
                                FileRow{match->scanned_size, match->scanned_mtime_ms, match->hash.value_or(""),
                                        r.version_id, join_blocks(match->upload_blocks)},
                                r.node_id);
                // A folder deletion the pull has not applied yet spares what was committed after it.
                db.index_set_committed(ns, r.path, resp.seq);
            }
        }
        if (r.status == "conflict") {
            conflicts.push_back(ConflictRec{r.path, sync_timestamp_now(state), r.node_id.value_or(0), ns,
                                            r.version_id.value_or(0), r.head_version_id.value_or(0)});
        }
    }
    db.end_writes();
    // A change the answer says nothing of was not taken either: the pass must not show it as sent.
    for (const PendingChange* c : batch) {
        if (!answered.contains(c->path)) {
            k_log.warn("sync: {} için sonuç gelmedi", c->path);
            refused.push_back(c->path);
        }
    }
    return conflicts;
}

const PendingChange* matching_change(const std::vector<const PendingChange*>& batch, std::int64_t ns,
                                     const std::string& path) {
    for (const PendingChange* c : batch) {
        if (c->path == path && c->ns == ns) return c;
    }
    return nullptr;
}

// The version the service made of `hash` for an "ok" that named none: the newest (by id) of that
// content in the node's version list that is newer than `base` (the version the change was made from),
// whatever order the list is in. None when the list cannot be read or holds no such version (the
// content may not have been taken).
std::optional<std::int64_t> committed_version(const SyncClient& client, std::int64_t node_id, const std::string& hash,
                                              std::optional<std::int64_t> base) {
    auto answer = client.get(fmt::format("/api/sync/nodes/{}/versions", node_id), k_version_list_max);
    if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
    const auto versions = parse_ordered_json_or_discarded(answer->body);
    if (!versions.is_array()) return std::nullopt;
    std::optional<std::int64_t> found;
    for (const auto& v : versions) {
        if (!v.is_object()) continue;
        const auto id = v.find("id");
        const auto h = v.find("hash");
        if (id == v.end() || !id->is_number_integer() || h == v.end() || !h->is_string()) continue;
        const std::int64_t vid = id->get<std::int64_t>();
        if (base && vid <= *base) continue;
        if (digest_from_service(h->get<std::string>()) != hash) continue;
        if (!found || vid > *found) found = vid;
    }
    return found;
}

// Fills in the version of each "ok" upsert whose answer named none, from the node's version list.
void look_up_missing_versions(const SyncClient& client, std::int64_t ns, const std::vector<const PendingChange*>& batch,
                              CommitResp& resp) {
    for (CommitResult& r : resp.results) {
        if (r.status != "ok" || r.version_id || !r.node_id) continue;
        const PendingChange* match = matching_change(batch, ns, r.path);
        if (!match || match->is_delete || !match->hash) continue;
        r.version_id = committed_version(client, *r.node_id, *match->hash, match->base_version_id);
    }
}

void record_conflicts(SyncState& state, std::vector<ConflictRec> found) {
    if (found.empty()) return;
    std::vector<ConflictRec> fresh;
    state.with([&](SyncRecord& rec) {
        for (ConflictRec& c : found) {
            const bool known = std::any_of(rec.conflicts.begin(), rec.conflicts.end(),
                                           [&](const ConflictRec& k) { return k.path == c.path; });
            if (known) continue;
            add_conflict(rec.conflicts, c);
            fresh.push_back(std::move(c));
        }
    });
    for (const ConflictRec& c : fresh) emit_sync_conflict(state, c);
}

}  // namespace

Json commit_request_json(std::optional<std::int64_t> target_device_id, const std::vector<const PendingChange*>& batch) {
    Json body = Json::object();
    body["targetDeviceId"] = target_device_id ? Json(*target_device_id) : Json(nullptr);
    body["changes"] = Json::array();
    for (const PendingChange* c : batch) {
        Json j = Json::object();
        j["path"] = c->path;
        j["kind"] = c->kind;
        if (c->moved_from) j["movedFrom"] = *c->moved_from;
        if (c->size) j["size"] = *c->size;
        if (c->hash) j["hash"] = *c->hash;
        if (c->blocks) j["blocks"] = *c->blocks;
        if (c->mtime) j["mtime"] = *c->mtime;
        if (c->base_version_id) j["baseVersionId"] = *c->base_version_id;
        if (c->is_delete) j["delete"] = true;
        body["changes"].push_back(std::move(j));
    }
    return body;
}

Result<> commit_changes(SyncState& state, const SyncClient& client, IndexDb& db, std::vector<PendingChange> pending) {
    std::lock_guard commit_lock(state.commit_lock());

    // Roots removed or switched off while the blocks went up are not committed.
    const auto [own_id, roots] = state.with([](const SyncRecord& r) { return std::pair(r.config.device_id, r.config.roots); });
    std::erase_if(pending, [&](const PendingChange& c) {
        return own_id && c.ns == *own_id && !local_path_for_rel(roots, c.path);
    });
    if (pending.empty()) {
        update_status(state, [](SyncStatusRec& s) {
            s.state = "idle";
            s.queued = 0;
        });
        return {};
    }

    std::vector<std::string> refused;
    std::map<std::int64_t, std::vector<const PendingChange*>> by_ns;
    for (const PendingChange& c : pending) by_ns[c.ns].push_back(&c);
    for (const auto& [ns, changes] : by_ns) {
        const std::optional<std::int64_t> target = (own_id && ns == *own_id) ? std::nullopt : std::optional(ns);
        for (std::size_t start = 0; start < changes.size(); start += k_commit_batch) {
            const std::vector<const PendingChange*> batch(
                changes.begin() + static_cast<std::ptrdiff_t>(start),
                changes.begin() + static_cast<std::ptrdiff_t>(std::min(changes.size(), start + k_commit_batch)));
            auto answer = VL_TRY(client.post_json("/api/sync/commit", commit_request_json(target, batch), std::nullopt));
            if (answer.status < 200 || answer.status > 299) return fail(http_failure(answer));
            CommitResp resp = VL_TRY(read_commit_response(answer.body));
            look_up_missing_versions(client, ns, batch, resp);
            record_conflicts(state, apply_results(state, db, ns, batch, resp, refused));
        }
    }
    // What the service refused is not on it: the pass says so instead of "idle" (the next scan sends
    // those files again, as they have no row that matches).
    if (!refused.empty()) {
        emit_sync_changed(state);
        return fail("commit_refused", fmt::format("{} dosya gönderilemedi: {}", refused.size(), refused.front()));
    }

    const std::string now = sync_timestamp_now(state);
    update_status(state, [&](SyncStatusRec& s) {
        s.state = "idle";
        s.queued = 0;
        s.error.reset();
        s.last_sync_at = now;
    });
    emit_sync_changed(state);
    return {};
}

}  // namespace velorn::core::sync
