#include "core/src/sync/device/bind_user.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/base/log.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/registration.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::sync::device {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

constexpr std::array<const char*, 4> k_user_files = {k_config_file, "index.db", "index.db-wal",
                                                     "index.db-shm"};

bool exists_following(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec) && !ec;
}

bool uses_default_mirror(const SyncConfig& c, const std::string& default_root) {
    return !c.mirror_root || *c.mirror_root == default_root;
}

// The id list of the device answer: the array itself, else "items", else "devices".
const nlohmann::json* device_list(const nlohmann::json& doc) {
    if (doc.is_array()) return &doc;
    if (!doc.is_object()) return nullptr;
    for (const char* key : {"items", "devices"}) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

bool lists_device(const nlohmann::json& doc, std::int64_t device_id) {
    const nlohmann::json* list = device_list(doc);
    if (!list) return false;
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id != item.end() && json_int64(*id) == device_id) return true;
    }
    return false;
}

// Whether the legacy device belongs to this account: only the service's own host is asked, with a time
// limit; any failure means it does not.
bool device_belongs_to_account(SyncState& state, const std::string& base, const std::string& token,
                               std::int64_t device_id) {
    if (!is_service_host(base)) return false;
    auto client = state.client_for(ClientInputs{base, secret_store::SecretText(token), std::nullopt, std::nullopt});
    if (!client) return false;
    net::HttpRequest request = client->request("GET", "/api/sync/devices");
    request.timeout = k_ownership_timeout;
    request.max_body_in_memory = k_list_answer_max;
    auto response = client->send(std::move(request));
    if (!response || !is_success(*response)) return false;
    auto doc = parse_json_or_discarded(response->body);
    if (doc.is_discarded()) return false;
    return lists_device(doc, device_id);
}

void migrate_legacy(const SyncEnv& env, const BindArgs& args, const std::string& base,
                    const stdfs::path& user_folder) {
    if (!exists_following(env.data_dir / k_config_file) || exists_following(user_folder)) return;
    const SyncConfig legacy = load_sync_config(env.data_dir, env.state.sealer());
    if (legacy.device_id && !device_belongs_to_account(env.state, base, args.token, *legacy.device_id))
        return;
    std::error_code ec;
    stdfs::create_directories(user_folder, ec);
    for (const char* name : k_user_files) {
        std::error_code rename_ec;
        stdfs::rename(env.data_dir / name, user_folder / name, rename_ec);
    }
    // A sealed key of the legacy file follows it; the keyed load below moves it into the store.
}

}  // namespace

std::string mirror_folder_name(std::string_view username) {
    // Letters and digits by Unicode: every non-ASCII code point of valid UTF-8 counts as one; ASCII
    // must be alphanumeric or one of "-_.".
    std::string out;
    for (std::size_t i = 0; i < username.size();) {
        const auto c = static_cast<unsigned char>(username[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > username.size()) len = 1;
        // A lead byte without its continuation bytes is dropped alone: the ASCII after it ("/", NUL)
        // is judged as ASCII.
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(username[i + k]) & 0xC0) != 0x80) len = 1;
        if (c < 0x80) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
        } else if (len > 1) {
            const std::string_view cp = username.substr(i, len);
            // Non-ASCII punctuation and spaces that commonly appear in names are dropped.
            static constexpr std::array<std::string_view, 6> k_drop = {"\u00a0", "\u2019", "\u2018",
                                                                       "\u00b7", "\u2013", "\u2014"};
            if (std::find(k_drop.begin(), k_drop.end(), cp) == k_drop.end()) out.append(cp);
        }
        i += len;
    }
    const auto first = out.find_first_not_of('.');
    return first == std::string::npos ? std::string() : out.substr(first);
}

bool default_mirror_root_taken(const stdfs::path& data_dir, const stdfs::path& user_folder,
                               KeySealer* sealer) {
    const std::string default_root = default_sync_folder();
    if (exists_following(data_dir / k_config_file)) {
        const SyncConfig legacy = load_sync_config(data_dir, sealer);
        if (legacy.device_id && uses_default_mirror(legacy, default_root)) return true;
    }
    std::error_code ec;
    stdfs::directory_iterator it(data_dir, ec);
    if (ec) return false;
    for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const stdfs::path entry = it->path();
        if (entry == user_folder || !entry.filename().string().starts_with("u")) continue;
        std::error_code type_ec;
        if (!stdfs::is_directory(entry, type_ec)) continue;
        if (!exists_following(entry / k_config_file)) continue;
        const SyncConfig other = load_sync_config(entry, sealer);
        if (other.device_id && uses_default_mirror(other, default_root)) return true;
    }
    return false;
}

bool sync_bind_user(const SyncEnv& env, const BindArgs& args) {
    const std::uint64_t sign_outs = sign_outs_given(env.state, args.sign_outs);
    const stdfs::path user_folder = env.data_dir / fmt::format("u{}", args.user_id);
    const std::string base = trim_api(args.api);
    const bool bound = env.state.with(
        [&](const SyncRecord& r) { return !r.folder.empty() && same_folder_path(r.folder, user_folder); });
    if (bound) return false;

    // The previous account's loop must be gone before its files move or the record switches: a pass
    // still running would write into the wrong folder.
    env.state.stop_loop_and_wait();
    migrate_legacy(env, args, base, user_folder);

    SyncConfig config = load_sync_config_keyed(user_folder, env.state.sealer(), env.state.key_store());
    auto save = [&] {
        std::error_code ec;
        stdfs::create_directories(user_folder, ec);
        if (auto saved =
                save_sync_config_keyed(user_folder, config, env.state.sealer(), env.state.key_store());
            !saved) {
            k_log.warn("sync: config.json yazılamadı: {}", saved.error().text());
        }
    };
    if (config.rescan_v == 0) {
        if (config.device_id) {
            k_log.info("sync: tek seferlik tam tarama (rescan_v {} → {})", config.rescan_v, k_rescan_version);
            config.last_seq = 0;
        }
        config.rescan_v = k_rescan_version;
        save();
    }
    if (!config.mirror_root && default_mirror_root_taken(env.data_dir, user_folder, env.state.sealer())) {
        const std::string name = mirror_folder_name(args.username);
        if (!name.empty()) {
            config.mirror_root = (stdfs::path(default_sync_folder()) / name).string();
            save();
        }
    }
    if (check_sync_roots(env.gate, config)) save();

    env.state.with([&](SyncRecord& r) {
        r.folder = user_folder;
        r.config = std::move(config);
        // A sign-out while the folder was bound wiped the token it was given: it stays wiped.
        store_session_token(r, args.token, sign_outs);
        r.api_base = base;
        r.status = SyncStatusRec{};
        r.conflicts.clear();
        r.device_folder_names.clear();
        r.device_roots.clear();
        r.pending_changes.clear();
        r.full_scan_requested = false;
        // Another user's roots: their folders are looked at anew.
        r.root_folders.clear();
        r.file_root_links.clear();
    });
    return true;
}

}  // namespace velorn::core::sync::device
