#include "app/src/ext/mod/refresh.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "app/src/ext/mod/api.hpp"
#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/mod/install_records.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/ext/mod/verify_package.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app::ext::refresh"};
inline constexpr const char* k_list_too_large = "hizmetin kurulu uzantılar listesi 8 MiB'tan büyük; en son alınan liste kullanıldı";

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ojson read_cached(const fs::path& p) {
    auto text = core::fs::read_state_file(p);
    if (!text) return nullptr;
    auto v = parse_ordered_json_or_discarded(*text);
    return v.is_discarded() ? ojson(nullptr) : v;
}

void write_cached(const fs::path& p, const ojson& v) {
    (void)core::fs::write_state_file(p, v.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

bool names_version(const BlockItem& item, std::string_view id, std::string_view version) {
    if (item.id != id) return false;
    return std::any_of(item.versions.begin(), item.versions.end(),
                       [&](const std::string& v) { return v == "*" || v == version; });
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

struct Verified {
    std::optional<core::ext::Manifest> manifest;
    std::string trust;
    std::optional<std::string> error;
    std::string sha256;
};

Verified verify_entry(ExtState& state, core::net::HttpClient& client, std::string_view id, std::string_view version,
                      std::string_view app_version) {
    auto r = ext_verify_local_package(state, client, id, version, {.app_version = app_version});
    if (!r) return {std::nullopt, "", r.error().text(), ""};
    return {std::move(r->manifest), r->release.trust, std::nullopt, r->release.sha256};
}

// The newest version of `id` placed on this computer before (its stored release envelope beside its
// folder), when it is newer than `version`.
std::optional<std::string> newer_placed_here(const fs::path& data_dir, std::string_view id, std::string_view version) {
    constexpr std::string_view suffix = ".release.json";
    const auto listed = core::ext::parse_semver(version);
    if (!listed) return std::nullopt;
    std::optional<core::ext::SemVer> newest;
    std::string newest_text;
    std::error_code ec;
    for (auto it = fs::directory_iterator(data_dir / "pkg" / std::string(id), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(suffix)) continue;
        const std::string v = name.substr(0, name.size() - suffix.size());
        const auto parsed = core::ext::parse_semver(v);
        if (!parsed || *parsed <= *listed || (newest && *parsed <= *newest)) continue;
        std::error_code kind;
        if (!it->is_regular_file(kind) || !fs::is_directory(ext_package_dir(data_dir, id, v), kind)) continue;
        newest = parsed;
        newest_text = v;
    }
    if (!newest) return std::nullopt;
    return newest_text;
}

// A validly signed older release replaces a newer one when the service's list moves back (a rollback
// of a bad release does just that): it is installed as listed, but never silently. The entry says
// which newer version this computer had, and the log says so once a run and at each change.
void note_downgrade(const fs::path& data_dir, InstallEntry& e, const std::map<std::string, std::string>& before) {
    e.downgraded_from = newer_placed_here(data_dir, e.instance_of.value_or(e.id), e.version);
    if (!e.downgraded_from) return;
    auto was = before.find(e.id);
    if (was != before.end() && was->second == e.version) return;
    k_log.warn("ext: {} {} sürümüne geri indi; bu cihazda {} sürümü vardı (hizmetin listesi geri gitti)", e.id,
               e.version, *e.downgraded_from);
}

}  // namespace

Result<InstallsLoaded> ext_load_installs(ExtState& state, core::net::HttpClient& client, const RefreshContext& ctx) {
    std::lock_guard refresh(state.refresh_mutex);
    std::int64_t user = 0;
    std::map<std::string, std::string> before;  // the registry's versions, by key, as this refresh found it
    {
        std::lock_guard lock(state.mutex);
        if (!state.user_id) return fail(Error::message("oturum yok"));
        user = *state.user_id;
        for (const auto& [key, entry] : state.registry) before.emplace(key, entry.version);
    }
    const fs::path user_dir = ext_data_path(state.data_dir(), user);
    std::error_code ec;
    fs::create_directories(user_dir, ec);

    // The install list: the service's, else the cached one. A list the service sent past the size read
    // of it is not taken either; the answer then says so, as the cached list is not the service's now.
    bool online = false;
    std::optional<Error> list_refused;
    std::vector<ServerInstall> installs;
    if (auto reply = ext_api_get(state, client, {.path = "installs"}); !reply) {
        k_log.warn("ext installs: {}", reply.error().text());
        if (reply.error().code == "too_large")
            list_refused = Error{"too_large", k_list_too_large, {}, 0};
        const ojson cached = read_cached(user_dir / "installs.json");
        if (cached.is_array())
            for (const auto& item : cached)
                if (auto rec = server_install_from_json(item)) installs.push_back(std::move(*rec));
    } else {
        online = true;
        auto body = parse_ordered_json_or_discarded(reply->body);
        if (body.is_discarded()) return fail(Error::message("yanıt JSON değil"));
        const ojson data = server_response_data(std::move(body));
        ojson list = ojson::array();
        if (data.is_array()) list = data;
        else if (data.is_object() && data.contains("items")) list = data["items"];
        write_cached(user_dir / "installs.json", list);
        if (list.is_array()) {
            for (const auto& item : list) {
                auto rec = server_install_from_json(item);
                if (!rec) {
                    k_log.warn("kurulum kaydı okunamadı: {}", rec.error().text());
                    continue;
                }
                installs.push_back(std::move(*rec));
            }
        }
    }

    // The block list: the service's, else the cached one; unreadable means empty. An answer that is
    // not JSON (cut off on the way) or whose items cannot be read counts as no answer: it never lifts
    // the blocks the cached list holds.
    std::vector<BlockItem> block_list;
    std::optional<ojson> answered;
    if (auto reply = ext_api_get(state, client, {.path = "blocklist"})) {
        auto body = parse_ordered_json_or_discarded(reply->body);
        if (!body.is_discarded()) {
            ojson data = server_response_data(std::move(body));
            if (!(data.is_object() && data.contains("items") && !block_items_from_json(data["items"])))
                answered = std::move(data);
        }
    }
    ojson block_data;
    if (!answered) {
        block_data = read_cached(state.data_dir() / "blocklist.json");
    } else {
        block_data = std::move(*answered);
        fs::create_directories(state.data_dir(), ec);
        write_cached(state.data_dir() / "blocklist.json", block_data);
    }
    if (block_data.is_object() && block_data.contains("items"))
        if (auto items = block_items_from_json(block_data["items"])) block_list = std::move(*items);

    std::set<std::string> turned_off;
    {
        std::lock_guard lock(state.mutex);
        turned_off = state.local.turned_off;
    }
    std::map<std::string, InstallEntry> fresh;
    for (const ServerInstall& rec : installs) {
        if (!core::ext::ext_id_ok(rec.id) || !core::ext::parse_semver(rec.version)) continue;
        InstallEntry e;
        e.id = rec.id;
        e.version = rec.version;
        e.blocked = ext_blocked_reason(rec.id, rec.version, rec.blocked, block_list);
        if (!rec.blocked.is_null()) {
            if (rec.blocked.is_object() && rec.blocked.contains("kind") && rec.blocked["kind"].is_string())
                e.blocked_kind = rec.blocked["kind"].get<std::string>();
        } else if (e.blocked) {
            e.blocked_kind = "blocked";
        }
        if (!e.blocked) {
            Verified v = verify_entry(state, client, rec.id, rec.version, ctx.app_version);
            e.manifest = std::move(v.manifest);
            e.trust = std::move(v.trust);
            e.error = std::move(v.error);
            if (e.manifest) note_downgrade(state.data_dir(), e, before);
        }
        e.enabled_at_service =
            rec.enabled && !(ctx.device_id && std::find(rec.disabled_devices.begin(), rec.disabled_devices.end(),
                                                        *ctx.device_id) != rec.disabled_devices.end());
        e.disabled_here = turned_off.contains(rec.id);
        e.enabled = e.enabled_at_service && !e.disabled_here;
        for (const ojson& dep : rec.dependencies) {
            auto copy = copy_install_from_json(dep);
            if (!copy || copy->kind.value_or("uses") != "uses" || !copy->private_copy) continue;
            if (!core::ext::ext_id_ok(copy->id) || !core::ext::parse_semver(copy->version)) continue;
            const std::string key = copy->id + "~" + rec.id;
            if (copy->data_id && *copy->data_id != key) {
                k_log.warn("kopya dataId beklenmedik: {}", *copy->data_id);
                continue;
            }
            InstallEntry c;
            c.id = key;
            c.version = copy->version;
            const bool self_blocked = !copy->blocked.is_null() && copy->blocked != ojson(false);
            if (self_blocked) {
                c.blocked = "Engellendi";
                if (copy->blocked.is_object() && copy->blocked.contains("reason") && copy->blocked["reason"].is_string())
                    c.blocked = copy->blocked["reason"].get<std::string>();
                c.blocked_kind = copy->blocked.is_object() && copy->blocked.contains("kind") &&
                                         copy->blocked["kind"].is_string()
                                     ? copy->blocked["kind"].get<std::string>()
                                     : std::string("blocked");
            } else if (std::any_of(block_list.begin(), block_list.end(),
                                   [&](const BlockItem& b) { return names_version(b, copy->id, copy->version); })) {
                c.blocked = "Engellendi";
                c.blocked_kind = "blocked";
            }
            if (!c.blocked) {
                Verified v = verify_entry(state, client, copy->id, copy->version, ctx.app_version);
                c.manifest = std::move(v.manifest);
                c.trust = std::move(v.trust);
                c.error = std::move(v.error);
                if (!c.error && copy->sha256 && !same_ignoring_case(*copy->sha256, v.sha256))
                    c.error = "kopya paketinin özeti kayıtla uyuşmuyor";
            }
            c.instance_of = copy->id;
            if (c.manifest) note_downgrade(state.data_dir(), c, before);
            c.grants = copy->grants;
            c.settings = copy->settings;
            c.copy_of = rec.id;
            c.notify_per_minute = 0;
            c.enabled_at_service = e.enabled_at_service;
            c.disabled_here = e.disabled_here;
            c.enabled = e.enabled;
            c.package_dir = ext_package_dir(state.data_dir(), copy->id, copy->version);
            fresh[key] = std::move(c);
        }
        e.grants = rec.grants;
        e.settings = rec.settings;
        e.auto_update = rec.auto_update;
        e.pending_version = rec.pending_version;
        e.dependency_status = rec.dependency_status;
        e.dependency_issues = rec.dependency_issues;
        e.abandoned = rec.abandoned;
        e.contributes = rec.contributes;
        e.dependencies = ojson(rec.dependencies);
        e.notify_per_minute = std::clamp<std::uint32_t>(rec.notify_per_minute.value_or(3), 1, 60);
        if (rec.notify_ask_muted_until) e.notify_muted_until = rfc3339_seconds(*rec.notify_ask_muted_until);
        e.start_on_launch = rec.start_on_launch;
        e.keep_alive = rec.keep_alive;
        e.package_dir = ext_package_dir(state.data_dir(), rec.id, rec.version);
        fresh[rec.id] = std::move(e);
    }

    bool pruned = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.user_id != user) return fail(Error::message("oturum değişti"));
        for (auto& [key, entry] : state.registry)
            if (entry.dev && !fresh.contains(key)) fresh.emplace(key, std::move(entry));
        state.registry = std::move(fresh);
        if (online)
            pruned = std::erase_if(state.local.open_hosts,
                                   [&](const auto& kv) { return !state.registry.contains(kv.first); }) > 0;
    }
    if (pruned) (void)ext_local_save(state);
    if (ctx.on_changed) ctx.on_changed();
    return InstallsLoaded{ext_installs_snapshot(state), std::move(list_refused)};
}

}  // namespace velorn::app::ext
