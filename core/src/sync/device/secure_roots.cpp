#include "core/src/sync/device/secure_roots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/src/base/log.hpp"
#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync::device {
namespace {

inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;

// Switches off the roots named in `rels` and deletes their rows of `ns` that no enabled root keeps.
std::vector<std::string> disable_roots_and_prune_index(std::vector<RootCfg>& roots, std::int64_t ns,
                                                       IndexDb* db, const std::vector<std::string>& rels) {
    std::set<std::string> wanted;
    for (const auto& r : rels) wanted.insert(std::string(trim_slashes(r)));
    std::vector<std::size_t> hit;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (wanted.contains(std::string(trim_slashes(roots[i].rel_path)))) hit.push_back(i);
    }
    std::vector<RootCfg> others;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (roots[i].enabled && std::find(hit.begin(), hit.end(), i) == hit.end()) others.push_back(roots[i]);
    }
    const std::vector<std::string> rows = db ? db->index_rels(ns) : std::vector<std::string>{};
    std::vector<std::string> out;
    for (std::size_t p : hit) {
        const bool was_enabled = roots[p].enabled;
        roots[p].enabled = false;
        bool deleted = false;
        for (const std::string& rel : rows) {
            if (!root_covers(roots[p], rel)) continue;
            if (std::any_of(others.begin(), others.end(),
                            [&](const RootCfg& o) { return root_covers(o, rel); }))
                continue;
            if (db->index_get(ns, rel)) {
                db->index_delete(ns, rel);
                deleted = true;
            }
        }
        if (was_enabled || deleted) out.push_back(roots[p].rel_path);
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(items[i]);
    }
    return out + "]";
}

}  // namespace

bool root_covers(const RootCfg& root, std::string_view rel) {
    const std::string_view t = trim_slashes(root.rel_path);
    if (root.is_file()) return rel == t;
    return t.empty() || rel == t || (rel.size() > t.size() && rel.starts_with(t) && rel[t.size()] == '/');
}

std::optional<SecureRootItem> read_secure_root_item(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto rel = item.find("relPath");
    if (rel == item.end() || !rel->is_string()) return std::nullopt;
    SecureRootItem out;
    out.rel_path = std::string(trim_slashes(rel->get<std::string>()));
    if (auto e = item.find("enabled"); e != item.end() && e->is_boolean()) out.enabled = e->get<bool>();
    if (auto s = item.find("secure"); s != item.end() && s->is_boolean() && s->get<bool>()) {
        out.secure = true;
    } else if (auto since = item.find("secureSince"); since != item.end() && !since->is_null()) {
        out.secure = true;
    }
    return out;
}

SecureRootsPlan parse_secure_roots(const std::vector<std::string>& current, const Json& items,
                                   bool area_gone) {
    std::vector<SecureRootItem> read;
    if (items.is_array()) {
        for (const auto& item : items) {
            if (auto r = read_secure_root_item(item)) read.push_back(std::move(*r));
        }
    }
    if (read.empty()) return SecureRootsPlan{current, {}};
    SecureRootsPlan plan;
    for (const auto& r : read) {
        if (r.secure) plan.secure.push_back(r.rel_path);
    }
    if (!area_gone) return plan;
    for (const std::string& s : current) {
        const std::string_view t = trim_slashes(s);
        auto first =
            std::find_if(read.begin(), read.end(), [&](const SecureRootItem& r) { return r.rel_path == t; });
        if (first == read.end() || (!first->secure && !first->enabled)) plan.to_reset.push_back(s);
    }
    return plan;
}

std::vector<std::string> stop_secure_roots(const SyncState& state, SyncRecord& record, std::int64_t ns,
                                           const std::vector<std::string>& rels) {
    if (rels.empty()) return {};
    auto db = IndexDb::open(record.folder);
    const std::vector<RootCfg> before = record.config.roots;
    std::vector<std::string> stopped =
        disable_roots_and_prune_index(record.config.roots, ns, db ? db->get() : nullptr, rels);
    std::set<std::string> trimmed;
    for (const auto& r : rels) trimmed.insert(std::string(trim_slashes(r)));
    std::erase_if(record.config.secure_roots,
                  [&](const std::string& s) { return trimmed.contains(std::string(trim_slashes(s))); });
    save_config_quietly(state, record);
    if (!stopped.empty()) {
        std::vector<RootCfg> gone;
        for (const RootCfg& r : before) {
            if (std::find(stopped.begin(), stopped.end(), r.rel_path) != stopped.end()) gone.push_back(r);
        }
        std::erase_if(record.pending_changes, [&](const auto& entry) {
            return std::any_of(gone.begin(), gone.end(), [&](const RootCfg& r) {
                const std::filesystem::path root(r.local_path);
                auto rel = entry.first.lexically_relative(root);
                return !rel.empty() && *rel.begin() != "..";
            });
        });
        std::erase_if(record.conflicts, [&](const ConflictRec& c) {
            return c.device_id == ns && std::any_of(gone.begin(), gone.end(),
                                                    [&](const RootCfg& r) { return root_covers(r, c.path); });
        });
        k_log.warn(
            "sync: Güvenli Alan sıfırlandı → kök(ler) durduruldu, yerel durum sıfırlandı (dosyalara "
            "dokunulmadı): {}",
            quoted_list(stopped));
    }
    return stopped;
}

Result<std::vector<std::string>> sync_reconcile_secure_roots(const SyncEnv& env, bool area_gone) {
    sync_user_key(env.state, env.data_dir);
    auto client = record_client(env.state);
    const auto device_id = env.state.with([](const SyncRecord& r) { return r.config.device_id; });
    if (!client || !device_id || client->base().empty()) return std::vector<std::string>{};
    auto response = client->get(fmt::format("/api/sync/devices/{}/roots", *device_id), k_list_answer_max);
    if (!response) return fail(response.error());
    if (!is_success(*response)) return sync_fail(sync_http_error_text(*response));
    const Json items = VL_TRY(read_json_answer(*response));
    if (!items.is_array()) return fail(decode_failure("expected a sequence"));

    std::lock_guard pass(env.state.commit_lock());
    const auto stopped = env.state.with([&](SyncRecord& r) -> std::vector<std::string> {
        if (r.config.device_id != device_id) return {};
        const SecureRootsPlan plan = parse_secure_roots(r.config.secure_roots, items, area_gone);
        auto out = stop_secure_roots(env.state, r, *device_id, plan.to_reset);
        if (plan.secure != r.config.secure_roots) {
            r.config.secure_roots = plan.secure;
            save_config_quietly(env.state, r);
        }
        return out;
    });
    if (!stopped.empty()) env.state.wake().notify();
    return stopped;
}

std::vector<std::string> sync_reset_secure_roots(const SyncEnv& env, const std::vector<ResetRoot>& roots) {
    sync_user_key(env.state, env.data_dir);
    std::lock_guard pass(env.state.commit_lock());
    const auto stopped = env.state.with([&](SyncRecord& r) -> std::optional<std::vector<std::string>> {
        if (!r.config.device_id) return std::nullopt;
        std::vector<std::string> rels;
        for (const ResetRoot& root : roots) {
            if (root.device_id == *r.config.device_id) rels.push_back(root.rel_path);
        }
        return stop_secure_roots(env.state, r, *r.config.device_id, rels);
    });
    if (!stopped) return {};
    env.state.wake().notify();
    return *stopped;
}

}  // namespace velorn::core::sync::device
