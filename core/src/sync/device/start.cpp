#include "core/src/sync/device/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/status.hpp"

namespace velorn::core::sync::device {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

const std::vector<std::string>& builtin_ignore_rules() {
    static const std::vector<std::string> rules = {"node_modules/", ".git/",     "*.tmp",
                                                   "~$*",           ".DS_Store", "Thumbs.db"};
    return rules;
}

std::vector<std::string> ignore_rules_from_answer(const Json& answer) {
    std::vector<std::string> rules;
    if (!answer.is_object()) return rules;
    for (const char* key : {"defaults", "global", "device"}) {
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_array()) continue;
        for (const auto& item : *it) {
            if (item.is_string()) rules.push_back(item.get<std::string>());
        }
    }
    return rules;
}

bool apply_server_mirrors(SyncState& state, const std::vector<MirrorCfg>& mirrors) {
    const bool changed = state.with([&](SyncRecord& r) {
        const auto& current = r.config.mirrors;
        const bool same = current.size() == mirrors.size() &&
                          std::all_of(current.begin(), current.end(), [&](const MirrorCfg& m) {
                              return std::find(mirrors.begin(), mirrors.end(), m) != mirrors.end();
                          });
        if (same) return false;
        r.config.mirrors = mirrors;
        restart_change_feed(r);
        r.device_folder_names.clear();
        r.device_roots.clear();
        save_config_quietly(state, r);
        return true;
    });
    if (changed) {
        state.pull_requested().store(true);
        state.wake().notify();
    }
    return changed;
}

Result<std::string> sync_start(const SyncEnv& env, const std::string& token, const std::string& api,
                               std::optional<std::uint64_t> sign_outs) {
    const std::uint64_t given = sign_outs_given(env.state, sign_outs);
    sync_user_key(env.state, env.data_dir);
    const std::string base = trim_api(api);
    const auto device_id = env.state.with([&](SyncRecord& r) {
        store_session_token(r, token, given);
        r.api_base = base;
        return r.config.device_id;
    });
    if (device_id) {
        auto client = VL_TRY(record_client(env.state));
        if (auto response = client.get(fmt::format("/api/sync/ignore?deviceId={}", *device_id), k_list_answer_max)) {
            if (auto answer = parse_ordered_json(response->body)) {
                auto rules = ignore_rules_from_answer(*answer);
                if (rules.empty()) rules = builtin_ignore_rules();
                env.state.with([&](SyncRecord& r) { r.ignore_rules = std::move(rules); });
            }
        }
        auto mirrors_client = VL_TRY(record_client(env.state));
        if (auto response = mirrors_client.get(fmt::format("/api/sync/devices/{}/mirrors", *device_id), k_list_answer_max);
            response && is_success(*response)) {
            if (auto mirrors = parse_mirrors_response(response->body))
                apply_server_mirrors(env.state, *mirrors);
        }
        // Started once: a loop that runs is woken for a pass with a pull instead.
        if (!env.state.start_loop()) {
            env.state.pull_requested().store(true);
            env.state.wake().notify();
        }
    }
    const SyncStatusRec status = env.state.with([](const SyncRecord& r) { return r.status; });
    return status_json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velorn::core::sync::device
