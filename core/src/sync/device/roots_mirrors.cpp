#include "core/src/sync/device/roots_mirrors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/device/registration.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync::device {

Result<> sync_set_roots(const SyncEnv& env, const std::vector<RootCfg>& roots) {
    const auto current = env.state.with([](const SyncRecord& r) { return r.config.roots; });
    auto checked = VL_TRY(check_roots_update(env.gate, current, roots));
    // A folder the user picked and added now is that root from now on, even where a folder of its
    // path was one before.
    note_added_roots(env.state, current, checked);
    env.state.with([&](SyncRecord& r) {
        r.config.roots = std::move(checked);
        save_config_quietly(env.state, r);
    });
    VL_TRY(put_device_roots(env.state));
    // Every root counts as changed and settled: the loop scans them all in its next cycle.
    const auto due = env.state.clock().now() - std::chrono::seconds(10);
    env.state.with([&](SyncRecord& r) {
        for (const RootCfg& root : r.config.roots)
            r.pending_changes[std::filesystem::path(root.local_path)] = due;
    });
    env.state.wake().notify();
    return {};
}

Result<> sync_set_mirrors(const SyncEnv& env, const std::vector<MirrorCfg>& mirrors,
                          const std::optional<std::string>& mirror_root) {
    std::optional<std::string> root;
    if (mirror_root) root = VL_TRY(check_mirror_root(env.gate, *mirror_root));
    // A mirror root the user picked now is the folder its path leads to now.
    if (root) {
        SyncConfig before = env.state.with([](const SyncRecord& r) { return r.config; });
        SyncConfig after = before;
        after.mirror_root = *root;
        after.mirror_root_error.reset();
        note_mirror_root(env.state, before, after);
    }
    env.state.with([&](SyncRecord& r) {
        r.config.mirrors = mirrors;
        if (root) {
            r.config.mirror_root = *root;
            r.config.mirror_root_error.reset();
        }
        restart_change_feed(r);
        r.device_folder_names.clear();
        r.device_roots.clear();
        save_config_quietly(env.state, r);
    });
    auto client = VL_TRY(record_client(env.state));
    const auto device_id = env.state.with([](const SyncRecord& r) { return r.config.device_id; });
    if (!device_id) return sync_fail(k_not_registered);
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const MirrorCfg& m : mirrors) body.push_back(mirror_cfg_json(m));
    auto response = client.put_json(fmt::format("/api/sync/devices/{}/mirrors", *device_id), body, std::nullopt);
    if (!response) return fail(response.error());
    if (!is_success(*response)) return sync_fail(sync_http_error_text(*response));
    env.state.pull_requested().store(true);
    env.state.wake().notify();
    return {};
}

void sync_set_share_mirrors(const SyncEnv& env, const std::vector<ShareMirrorCfg>& mirrors) {
    set_share_mirrors_moving_copies(env.state, mirrors, [&](SyncRecord& r) {
        restart_change_feed(r);
        save_config_quietly(env.state, r);
    });
    env.state.pull_requested().store(true);
    env.state.wake().notify();
}

}  // namespace velorn::core::sync::device
