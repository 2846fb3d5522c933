#include "core/src/sync/sync_loop.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/mirror_targets.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/push/pass.hpp"
#include "core/src/sync/record_reader.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;

bool is_revoked(const Error& e) {
    return e.code == k_device_revoked_code || e.text().find(k_device_revoked_code) != std::string::npos;
}

std::optional<std::int64_t> quota_number(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    auto n = rec::as_i64(*it);
    return n ? std::optional(*n) : std::nullopt;
}

}  // namespace

SyncLoop::SyncLoop(SyncState& state, std::uint64_t epoch, std::uint64_t generation, const WatcherFactory& make_watcher)
    : m_state(state), m_epoch(epoch), m_generation(generation), m_channel(std::make_shared<ChangeChannel>()) {
    if (make_watcher) {
        // The handler holds its own reference: the channel outlives a watcher thread still reporting.
        auto watcher = make_watcher([channel = m_channel](const Result<WatchEvent>& ev) { forward_watch_event(*channel, ev); });
        if (watcher) {
            m_watcher = std::move(*watcher);
        } else {
            k_log.warn("sync: klasör izleyici başlatılamadı ({}); değişiklikler tam taramalarla bulunacak",
                       watcher.error().text());
        }
    }
    const TimePoint due = state.clock().now() - std::chrono::hours(1);
    m_last_full_scan = m_last_pull = m_last_heartbeat = due;
}

SyncLoop::~SyncLoop() = default;

void SyncLoop::refresh_watches() {
    struct Wanted {
        std::vector<RootCfg> roots;
        std::vector<stdfs::path> share_folders;
    };
    const Wanted wanted = m_state.with([](const SyncRecord& r) {
        return Wanted{r.config.roots, writable_share_mirror_folders(r.config.share_mirrors, mirror_root_folder(r.config))};
    });
    for (const RootCfg& root : wanted.roots) {
        if (root.enabled && m_watched.insert(root.local_path).second) m_watcher->watch(root.local_path);
    }
    for (const stdfs::path& folder : wanted.share_folders) {
        std::error_code ec;
        stdfs::create_directories(folder, ec);
        if (m_watched.insert(folder).second) m_watcher->watch(folder);
    }
    const std::vector<stdfs::path> mirror_folders = m_state.with([](const SyncRecord& r) {
        std::vector<stdfs::path> out;
        for (const ScanTarget& t : mirror_scan_targets(r.config, r.device_folder_names, r.device_roots)) {
            out.emplace_back(t.root.local_path);
        }
        return out;
    });
    for (const stdfs::path& gone : paths_no_longer_wanted(m_mirror_watched, mirror_folders)) {
        m_watcher->unwatch(gone);
        m_watched.erase(gone);
        m_mirror_watched.erase(gone);
    }
    for (const stdfs::path& folder : mirror_folders) {
        if (!exists_no_follow(folder)) continue;
        if (m_watched.insert(folder).second) {
            m_watcher->watch(folder);
            m_mirror_watched.insert(folder);
        }
    }
}

void SyncLoop::drain_events() {
    auto drained = m_channel->drain();
    if (drained.paths.empty() && !drained.overflow) return;
    const auto now = m_state.clock().now();
    m_state.with([&](SyncRecord& r) {
        for (auto& p : drained.paths) {
            // The scan's own root marker is no change of the user's.
            if (p.filename() == k_root_marker) continue;
            r.pending_changes[std::move(p)] = now;
        }
        if (drained.overflow) r.full_scan_requested = true;
    });
    if (drained.overflow) k_log.info("sync: izleme kuyruğu taştı; tam tarama yapılacak");
}

std::vector<stdfs::path> SyncLoop::take_settled() {
    const auto now = m_state.clock().now();
    return m_state.with([&](SyncRecord& r) {
        std::vector<stdfs::path> out;
        for (auto it = r.pending_changes.begin(); it != r.pending_changes.end();) {
            if (now - it->second >= k_settle_time) {
                out.push_back(it->first);
                it = r.pending_changes.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
}

void SyncLoop::recheck_quota(bool& full_scan_due) {
    if (!m_state.quota().check_due()) return;
    auto client = m_state.client();
    if (!client) return;
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> total;
    if (auto answer = client->get("/api/storage/quota", k_small_answer_max); answer && answer->status >= 200 && answer->status <= 299) {
        auto body = parse_ordered_json_or_discarded(answer->body);
        if (body.is_object()) {
            used = quota_number(body, "usedBytes");
            total = quota_number(body, "totalBytes");
        }
    }
    if (m_state.quota().apply_check(used, total)) {
        full_scan_due = true;
        update_status(m_state, [](SyncStatusRec&) {});
    }
}

void SyncLoop::heartbeat() {
    auto client = m_state.client();
    if (!client) return;
    auto answer = client->post_empty("/api/sync/heartbeat", k_small_answer_max);
    const bool ok = answer && answer->status >= 200 && answer->status <= 299;
    update_status(m_state, [&](SyncStatusRec& s) {
        if (ok && s.state == "offline") {
            s.state = "idle";
            s.error.reset();
        } else if (!ok && s.state == "idle") {
            s.state = "offline";
        }
    });
}

bool SyncLoop::push(std::optional<std::vector<stdfs::path>> changed) {
    if (changed) {
        for (const stdfs::path& p : m_unsent) {
            if (std::find(changed->begin(), changed->end(), p) == changed->end()) changed->push_back(p);
        }
    }
    std::optional<std::vector<stdfs::path>> given = changed;
    auto pushed = sync_push_pass(m_state, std::move(changed));
    // The roots stopped on their own are in the status before the failure that names them, and leave
    // it after the error is gone: no status in between shows their error on the other roots' rows.
    if (!pushed) refresh_root_errors(m_state);
    if (pushed) {
        m_unsent.clear();
        if (!given) m_scan_unsent = false;
    } else if (given) {
        m_unsent.insert(given->begin(), given->end());
        // Too many to carry along: the next full scan sends them, and the error stays until it does.
        if (m_unsent.size() > m_unsent_bound) {
            m_unsent.clear();
            m_scan_unsent = true;
        }
    } else {
        m_scan_unsent = true;
    }
    if (pushed) {
        // A push of some paths does not stand for a full scan that failed: its error stays until one succeeds.
        if (!m_scan_unsent && m_state.with([](const SyncRecord& r) { return r.status.push_failed.has_value(); })) {
            update_status(m_state, [](SyncStatusRec& s) {
                if (s.state == "error" && s.error == s.push_failed) {
                    s.state = "idle";
                    s.error.reset();
                }
                s.push_failed.reset();
                s.push_failed_of_roots = false;
            });
        }
        refresh_root_errors(m_state);
        return true;
    }
    if (is_revoked(pushed.error())) {
        on_device_revoked(m_state);
        return false;
    }
    // Cut short by a stop: no failure to report.
    if (!m_state.loop_may_run(m_epoch, m_generation)) return false;
    const std::string text = "Tarama/yükleme: " + pushed.error().text();
    // Kept past the pull that follows, which would otherwise show "idle" over it.
    update_status(m_state, [&](SyncStatusRec& s) {
        s.state = "error";
        s.error = text;
        s.push_failed = text;
        s.push_failed_of_roots = pushed.error().code == k_root_replaced_code;
    });
    Json payload = Json::object();
    payload["message"] = text;
    m_state.emit("sync:error", payload);
    return true;
}

bool SyncLoop::pull(bool first_for_mirrors) {
    m_last_pull = m_state.clock().now();
    auto pulled = sync_pull_pass(m_state);
    if (pulled) return true;
    if (is_revoked(pulled.error())) {
        on_device_revoked(m_state);
        return false;
    }
    if (first_for_mirrors) {
        k_log.warn("ilk çekim: {}", pulled.error().text());
        return true;
    }
    const bool offline = is_transport_failure(pulled.error());
    const std::string text = "Sunucudan çekme: " + pulled.error().text();
    update_status(m_state, [&](SyncStatusRec& s) {
        s.state = offline ? "offline" : "error";
        s.error = offline ? std::string("Sunucuya ulaşılamıyor") : text;
    });
    return true;
}

std::optional<std::chrono::nanoseconds> SyncLoop::run_cycle() {
    if (!m_state.loop_may_run(m_epoch, m_generation)) return std::nullopt;
    if (m_watcher) refresh_watches();
    drain_events();

    const bool paused = m_state.with([](const SyncRecord& r) { return r.config.paused; });
    if (paused || m_state.policy_disabled().load()) {
        update_status(m_state, [&](SyncStatusRec& s) { hide_state(s, paused ? "paused" : "disabled"); });
        return k_paused_wait;
    }
    if (m_state.with([](const SyncRecord& r) { return r.status.hidden_state.has_value(); })) {
        update_status(m_state, show_hidden_state);
    }

    const std::vector<stdfs::path> settled = take_settled();
    const bool first_for_mirrors = m_state.with([](const SyncRecord& r) {
        const bool any_mirror = std::any_of(r.config.mirrors.begin(), r.config.mirrors.end(),
                                            [](const MirrorCfg& m) { return m.enabled; });
        return any_mirror && r.device_roots.empty();
    });
    if (first_for_mirrors && !pull(true)) return std::nullopt;

    const auto now = m_state.clock().now();
    bool full_scan_due = now - m_last_full_scan > k_full_scan_every;
    if (m_state.with([](SyncRecord& r) { return std::exchange(r.full_scan_requested, false); })) full_scan_due = true;
    recheck_quota(full_scan_due);

    if (full_scan_due) {
        const bool go_on = push(std::nullopt);
        m_last_full_scan = m_state.clock().now();
        if (!go_on) return std::nullopt;
    } else if (!settled.empty()) {
        if (!push(settled)) return std::nullopt;
    }
    // Stopped during the push: no pull follows.
    if (!m_state.loop_may_run(m_epoch, m_generation)) return std::nullopt;

    if (m_state.clock().now() - m_last_heartbeat > k_heartbeat_every) {
        m_last_heartbeat = m_state.clock().now();
        heartbeat();
    }

    const bool requested = m_state.pull_requested().exchange(false);
    if (requested || m_state.clock().now() - m_last_pull > k_pull_every) {
        if (!pull(false)) return std::nullopt;
    }
    return k_cycle_wait;
}

void run_sync_loop(SyncState& state, std::uint64_t epoch, std::uint64_t generation) {
    SyncLoop loop(state, epoch, generation);
    while (auto wait = loop.run_cycle()) {
        state.wake().wait_for(*wait);
    }
}

}  // namespace velorn::core::sync
