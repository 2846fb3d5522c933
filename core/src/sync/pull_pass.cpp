#include "core/src/sync/pull_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/src/base/log.hpp"
#include "core/src/sync/folder_delete.hpp"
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
        if (!known) r.conflicts.push_back(rec);
        return !known;
    });
    if (fresh) emit_sync_conflict(state, rec);
}

Result<> apply_change(PageContext& page, const NodeChange& c, const std::set<std::int64_t>& alive, std::int64_t own_id) {
    if (c.author_device_id && *c.author_device_id == own_id && c.device_id == own_id) return {};
    if (c.has_conflict && mirrored_namespace(page.config, own_id, c.device_id)) record_pull_conflict(page.state, c);
    if (c.is_dir() && c.is_deleted) {
        remove_deleted_folder(page.db, page.config, page.names, c, alive);
        return {};
    }
    const auto target = target_path_for_change(page.config, page.names, c);
    if (!target) return {};
    std::error_code ec;
    if (c.is_dir()) {
        stdfs::create_directories(*target, ec);
        return {};
    }
    if (c.is_deleted) {
        if (alive.contains(c.id)) return {};
        if (auto row = page.db.index_get(c.device_id, c.path)) {
            delete_if_unchanged(*target, *row);
            page.db.index_delete(c.device_id, c.path);
        }
        return {};
    }
    const auto type = stdfs::symlink_status(*target, ec).type();
    if (type != stdfs::file_type::not_found && type != stdfs::file_type::regular) {
        k_log.warn("sync: hedef dosya değil, atlandı: {}", c.path);
        return {};
    }
    if (!c.hash || !c.version_id) return {};
    return apply_file_version(page, c, *target);
}

std::int64_t wall_ms(const SyncState& state) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(state.clock().wall().time_since_epoch()).count();
}

void defer_version(PageContext& page, const NodeChange& c, int attempts) {
    const auto wait = pull_retry_delay(attempts);
    k_log.warn("sync: {} indirilen sürüm özetini tutmadı ({}. deneme); {} sn sonra yeniden denenecek", c.path, attempts,
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    page.db.retry_put(PullRetry{c, attempts, wall_ms(page.state) + wait.count()});
}

bool is_hash_mismatch(const Result<>& r) { return !r && r.error().code == k_hash_mismatch_code; }

// The remembered versions whose time has come, tried once more.
Result<> retry_deferred(PageContext& page, std::int64_t own_id) {
    const std::int64_t now = wall_ms(page.state);
    for (const PullRetry& r : page.db.retry_list()) {
        if (r.due_ms > now) continue;
        auto applied = apply_change(page, r.change, {}, own_id);
        if (is_hash_mismatch(applied)) {
            defer_version(page, r.change, r.attempts + 1);
            continue;
        }
        VL_TRY(std::move(applied));
        page.db.retry_drop(r.change.id);
    }
    return {};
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
    state.with([&](const SyncRecord& r) {
        start.own_id = r.config.device_id;
        start.since = r.config.last_seq;
        start.restarts = r.feed_restarts;
    });
    if (!start.client) return fail(start.client.error());
    if (!start.own_id) return {};
    const SyncClient& client = *start.client;
    follow_devices(state, client, *start.own_id);

    std::int64_t since = start.since;
    for (;;) {
        auto answer = VL_TRY(client.get(fmt::format("/api/sync/changes?since={}&limit={}", since, k_changes_page)));
        if (answer.status < 200 || answer.status > 299) return fail(http_failure(answer));
        const ChangesResp feed = VL_TRY(read_changes_response(answer.body));

        struct Copies {
            SyncConfig config;
            DeviceNames names;
            stdfs::path folder;
        };
        const Copies copies = state.with([](const SyncRecord& r) { return Copies{r.config, r.device_folder_names, r.folder}; });
        auto db = VL_TRY(IndexDb::open(copies.folder));
        std::set<std::int64_t> alive;
        for (const NodeChange& c : feed.changes) {
            if (!c.is_deleted && !c.is_dir()) alive.insert(c.id);
        }
        PageContext page{state, client, *db, copies.config, copies.names};
        std::set<std::int64_t> deferred;
        for (const PullRetry& r : db->retry_list()) deferred.insert(r.change.id);
        for (const NodeChange& c : feed.changes) {
            // A newer change of the node replaces the version waiting for another try.
            if (deferred.erase(c.id) > 0) db->retry_drop(c.id);
            auto applied = apply_change(page, c, alive, *start.own_id);
            if (is_hash_mismatch(applied)) {
                defer_version(page, c, 1);
                continue;
            }
            VL_TRY(std::move(applied));
        }

        // The feed was restarted meanwhile (a new mirror, a new key): the restart wins, and the next
        // pass reads from its beginning.
        const bool kept = state.with([&](SyncRecord& r) {
            if (r.feed_restarts != start.restarts) return false;
            r.config.last_seq = feed.seq;
            (void)state.save_config_locked(r);
            return true;
        });
        if (!kept) {
            state.pull_requested().store(true);
            state.wake().notify();
            return {};
        }
        if (!feed.more) {
            VL_TRY(retry_deferred(page, *start.own_id));
            status_pull_done(state, feed.seq);
            emit_sync_changed(state);
            return {};
        }
        if (feed.seq == since) return fail(decode_failure("the change feed did not advance"));
        since = feed.seq;
    }
}

}  // namespace velorn::core::sync
