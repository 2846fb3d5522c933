#include "core/src/sync/device/mirror_root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/safe_names.hpp"

namespace velorn::core::sync::device {
namespace {

namespace stdfs = std::filesystem;

// Learns the device slugs from the service when the table is empty; any failure learns nothing.
void learn_device_slugs(SyncState& state) {
    const bool known = state.with([](const SyncRecord& r) { return !r.device_folder_names.empty(); });
    if (known) return;
    auto client = record_client(state);
    if (!client || client->base().empty()) return;
    auto response = client->get("/api/sync/devices", k_list_answer_max);
    if (!response) return;
    auto doc = parse_json_or_discarded(response->body);
    if (!doc.is_array()) return;
    state.with([&](SyncRecord& r) {
        for (const auto& item : doc) {
            if (!item.is_object()) continue;
            auto id = item.find("id");
            auto slug = item.find("slug");
            if (id == item.end() || slug == item.end() || !slug->is_string()) continue;
            if (auto n = json_int64(*id)) r.device_folder_names[*n] = slug->get<std::string>();
        }
    });
}

std::string os_text(const std::error_code& ec) { return Error::from_errno(ec.value()).text(); }

}  // namespace

std::string planned_mirror_root(const std::optional<std::string>& root) {
    if (!root || root->empty()) return default_sync_folder();
    std::string_view text = *root;
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    if (text.empty()) return default_sync_folder();
    if (text == "~" || text.starts_with("~/")) {
        const std::string rest(text.size() > 2 ? text.substr(2) : std::string_view());
        return (sync_home_folder() / rest).string();
    }
    return std::string(text);
}

std::vector<std::string> mirror_folder_names(const SyncConfig& config, const DeviceNames& names) {
    std::vector<std::string> out;
    for (const MirrorCfg& m : config.mirrors) {
        out.push_back(fmt::format("device-{}", m.source_device_id));
        // The folder its copy is in, not a slug another device's copy may have.
        out.push_back(device_folder_name(names, m.source_device_id, config.share_mirrors));
    }
    for (const ShareMirrorCfg& s : config.share_mirrors) out.push_back(s.owner_username);
    std::erase_if(out, [](const std::string& n) { return !is_safe_file_name(n); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::string> sync_set_mirror_root(const SyncEnv& env, const std::optional<std::string>& root,
                                         bool move_existing) {
    sync_user_key(env.state, env.data_dir);
    if (move_existing) learn_device_slugs(env.state);
    struct Plan {
        std::string old_root;
        std::vector<std::string> names;
        bool root_error = false;
    };
    const std::string wanted = planned_mirror_root(root);
    const Plan plan = env.state.with([&](const SyncRecord& r) {
        return Plan{r.config.mirror_root.value_or(default_sync_folder()),
                    mirror_folder_names(r.config, r.device_folder_names),
                    r.config.mirror_root_error.has_value()};
    });
    const std::string checked = VL_TRY(check_mirror_root(env.gate, wanted));

    if (checked != plan.old_root) {
        std::error_code ec;
        stdfs::create_directories(checked, ec);
        if (ec) return sync_fail(fmt::format("Klasör oluşturulamadı: {}", os_text(ec)));
        std::error_code dir_ec;
        if (move_existing && !plan.root_error && stdfs::is_directory(plan.old_root, dir_ec)) {
            for (const std::string& name : plan.names) {
                const stdfs::path from = stdfs::path(plan.old_root) / name;
                const stdfs::path to = stdfs::path(checked) / name;
                if (!is_folder_no_follow(from) || exists_no_follow(to)) continue;
                std::error_code rename_ec;
                stdfs::rename(from, to, rename_ec);
                if (!rename_ec) continue;
                auto copied = copy_dir_recursive(from, to);
                if (!copied) return sync_fail(fmt::format("{} taşınamadı: {}", name, copied.error().text()));
                std::error_code remove_ec;
                stdfs::remove_all(from, remove_ec);
            }
        }
    }
    // The folder the path the user picked leads to now is the mirror root, in this run and the next.
    SyncConfig before = env.state.with([](const SyncRecord& r) { return r.config; });
    SyncConfig after = before;
    after.mirror_root = checked == default_sync_folder() ? std::nullopt : std::optional(checked);
    after.mirror_root_error.reset();
    note_mirror_root(env.state, before, after);
    env.state.with([&](SyncRecord& r) {
        if (checked == default_sync_folder()) {
            r.config.mirror_root.reset();
        } else {
            r.config.mirror_root = checked;
        }
        r.config.mirror_root_error.reset();
        restart_change_feed(r);
        save_config_quietly(env.state, r);
    });
    env.state.pull_requested().store(true);
    env.state.wake().notify();
    return checked;
}

}  // namespace velorn::core::sync::device
