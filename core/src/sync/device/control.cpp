#include "core/src/sync/device/control.hpp"

#include <nlohmann/json.hpp>

#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/device_key_store.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/status.hpp"

namespace velorn::core::sync::device {
namespace {

using Json = nlohmann::ordered_json;

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void sync_set_paused(SyncState& state, bool paused) {
    if (!paused) state.quota().clear();
    state.with([&](SyncRecord& r) { r.config.paused = paused; });
    state.with([&](const SyncRecord& r) { save_config_quietly(state, r); });
    state.wake().notify();
    // Resumed into what the pause hid: an error, no connection or a full storage still show.
    update_status(state, [&](SyncStatusRec& s) {
        if (!paused && s.state == "paused") show_hidden_state(s);
    });
}

std::string sync_config_json(SyncState& state) {
    const SyncConfig copy = state.with([](const SyncRecord& r) { return r.config; });
    return write_sync_config_compact(copy);
}

std::string sync_status_json(SyncState& state) {
    const SyncStatusRec copy = state.with([](const SyncRecord& r) { return r.status; });
    return compact(status_json(copy));
}

void sync_request_rescan(SyncState& state) {
    state.quota().clear();
    // Ten seconds back: already settled, so the loop scans every root in its next cycle.
    const auto due = state.clock().now() - std::chrono::seconds(10);
    state.with([&](SyncRecord& r) {
        // Confirms only what was held and reported; a root that empties later is held again.
        r.confirmed_holds = r.held_deletes;
        r.pull_confirmed_holds = r.pull_held_deletes;
        for (const RootCfg& root : r.config.roots)
            r.pending_changes[std::filesystem::path(root.local_path)] = due;
    });
    state.wake().notify();
}

void sync_unlink_device(SyncState& state) {
    // The loop goes first: a pass may hold the index open and would write it again after it is gone.
    state.stop_loop_and_wait();
    const std::filesystem::path folder = state.with([&](SyncRecord& r) {
        r.running = false;
        r.config = SyncConfig{};
        r.root_folders.clear();
        r.file_root_links.clear();
        return r.folder;
    });
    if (!folder.empty()) {
        // Written outside the lock: the device key leaves the secret store on the way.
        (void)save_sync_config_keyed(folder, SyncConfig{}, state.sealer(), state.key_store());
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::remove(folder / (std::string(k_index_file) + suffix), ec);
        }
    }
    state.wake().notify();
}

Result<std::filesystem::path> sync_device_folder(SyncState& state, std::int64_t device_id) {
    struct Copy {
        std::filesystem::path base;
        std::optional<std::int64_t> own;
        std::optional<std::string> slug;
    };
    const Copy c = state.with([&](const SyncRecord& r) {
        Copy out{r.config.mirror_root.value_or(default_sync_folder()), r.config.device_id, std::nullopt};
        // The folder the copy is placed in, not the slug as the service wrote it.
        if (r.device_folder_names.contains(device_id)) out.slug = device_folder_name(r.device_folder_names, device_id, r.config.share_mirrors);
        return out;
    });
    std::filesystem::path path;
    if (c.own && *c.own == device_id) {
        path = c.base;
    } else if (!c.slug) {
        return sync_fail(k_device_not_loaded);
    } else {
        path = c.base / *c.slug;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return sync_fail(k_no_device_mirror);
    return path;
}

std::string sync_conflicts_json(SyncState& state) {
    const auto list = state.with([](const SyncRecord& r) { return r.conflicts; });
    Json out = Json::array();
    for (const ConflictRec& c : list) {
        Json item = Json::object();
        item["nodeId"] = c.node_id;
        item["path"] = c.path;
        item["deviceId"] = c.device_id;
        item["versionId"] = c.version_id;
        item["headVersionId"] = c.head_version_id;
        item["at"] = c.at;
        out.push_back(std::move(item));
    }
    return compact(out);
}

void sync_conflict_clear(SyncState& state, std::int64_t node_id) {
    state.with([&](SyncRecord& r) {
        std::erase_if(r.conflicts, [&](const ConflictRec& c) { return c.node_id == node_id; });
    });
}

std::optional<std::filesystem::path> sync_local_path_of(SyncState& state, std::int64_t device_id,
                                                        const std::string& path) {
    struct Copy {
        SyncConfig config;
        DeviceNames names;
    };
    const Copy c = state.with([](const SyncRecord& r) { return Copy{r.config, r.device_folder_names}; });
    NodeChange change;
    change.device_id = device_id;
    change.path = path;
    change.kind = "file";
    auto placement = resolve_in_root(c.config, c.names, change);
    if (!placement) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(placement->local_path, ec)) return std::nullopt;
    return placement->local_path;
}

void sync_stop_loop(SyncState& state, const std::optional<std::string>& reason) {
    if (reason && *reason == "device_revoked") {
        on_device_revoked(state);
    } else {
        state.with([](SyncRecord& r) { r.running = false; });
    }
    state.wake().notify();
}

void sync_pull_now(SyncState& state) {
    state.pull_requested().store(true);
    state.wake().notify();
}

}  // namespace velorn::core::sync::device
