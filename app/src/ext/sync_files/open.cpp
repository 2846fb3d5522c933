// Opening and closing sync-file handles.

#include <chrono>

#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/sync_files/ops.hpp"
#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext::sync_files {
namespace {

Result<std::optional<std::int64_t>> arg_i64(const nlohmann::json& args, const char* key, bool required) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        if (required) return fail("invalid_args", std::string("missing `") + key + "`");
        return std::optional<std::int64_t>();
    }
    if (auto n = json_int64(*it)) return std::optional(*n);
    return fail("invalid_args", std::string("`") + key + "` is not a signed 64-bit integer");
}

Result<std::optional<std::string>> arg_str(const nlohmann::json& args, const char* key, bool required) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        if (required) return fail("invalid_args", std::string("missing `") + key + "`");
        return std::optional<std::string>();
    }
    if (!it->is_string()) return fail("invalid_args", std::string("`") + key + "` is not a string");
    return std::optional(it->get<std::string>());
}

std::int64_t wall_seconds(const Clock& c) {
    return std::chrono::duration_cast<std::chrono::seconds>(c.wall().time_since_epoch()).count();
}

}  // namespace

Result<OpenArgs> open_args_from_json(const nlohmann::json& args) {
    if (!args.is_object()) return fail("invalid_args", "`args` is not an object");
    OpenArgs a;
    a.ext_id = *VL_TRY(arg_str(args, "extId", true));
    a.device_id = *VL_TRY(arg_i64(args, "deviceId", true));
    a.path = *VL_TRY(arg_str(args, "path", true));
    a.node_id = VL_TRY(arg_i64(args, "nodeId", false));
    a.version_id = VL_TRY(arg_i64(args, "versionId", false));
    a.content_type = VL_TRY(arg_str(args, "contentType", false));
    auto ro = args.find("readOnly");
    if (ro == args.end() || !ro->is_boolean()) return fail("invalid_args", "`readOnly` is not a boolean");
    a.read_only = ro->get<bool>();
    a.mode = *VL_TRY(arg_str(args, "mode", true));
    a.contribution = *VL_TRY(arg_str(args, "contribution", true));
    a.updated_at = VL_TRY(arg_str(args, "updatedAt", false));
    return a;
}

SyncResult<> ext_sync_open(SyncFiles& sf, const std::string& window_label, const OpenArgs& args) {
    if (!ext_window_allowed(window_label, args.ext_id)) return sync_fail("forbidden", "yalnız ana pencere");
    if (!sync_path_valid(args.path)) return sync_fail("bad_request", "geçersiz yol");
    const std::string name = sync_path_name(args.path);
    if (!sync_name_valid(name)) return sync_fail("bad_request", "geçersiz ad");
    const auto install = ext_find_install(sf.ext, args.ext_id);
    if (!install) return sync_fail("not_installed", "Uzantı kurulu değil");
    // A blocked or disabled extension receives no file.
    if (install->blocked) return sync_fail("blocked", "Uzantı engellendi: " + *install->blocked);
    if (!install->enabled) return sync_fail("disabled", "Uzantı devre dışı");
    auto cred = sync_api_credentials(sf.ext);
    if (!cred) return std::unexpected(cred.error());
    auto url = sync_file_url(cred->api, args.device_id, args.path);
    if (!url) return std::unexpected(url.error());

    core::net::HttpRequest req;
    req.url = std::move(*url);
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(cred->token));
    req.timeout = sf.net.timeout;
    req.idle_timeout = sf.net.timeout;
    req.low_speed_bytes = 0;
    req.max_body_in_memory = k_max_content;
    auto answer = sf.net.client.perform(std::move(req));
    if (!answer) return std::unexpected(sync_transport_error(answer.error()));
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(sync_handle_error(answer->status, answer->body, "İndirilemedi"));
    if (answer->body.size() > k_max_content) return sync_fail("too_large", k_msg_too_large);

    const Clock& clock = sf.table.clock();
    SyncHandle h;
    h.node_id = args.node_id;
    h.ext_id = args.ext_id;
    h.path = args.path;
    h.name = name;
    if (args.content_type && !args.content_type->empty() && args.content_type->size() < 100)
        h.content_type = *args.content_type;
    else
        h.content_type = mime_for_name(name).value_or("application/octet-stream");
    h.mode = args.mode == "readwrite" && !args.read_only ? "readwrite" : "read";
    h.contribution = args.contribution;
    h.updated_at = args.updated_at.value_or(utc_stamp(wall_seconds(clock)));
    h.content = std::move(answer->body);
    h.last_used = clock.now();
    h.device_id = args.device_id;
    h.version = args.version_id.value_or(0);
    h.user_generation = cred->user_generation;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["handle"] = SyncHandleTable::new_id();
    out["expiresAt"] = utc_stamp(wall_seconds(clock) + k_handle_idle.count());
    out["file"] = sf.table.record(h);
    sf.table.insert(out["handle"].get<std::string>(), std::move(h));
    return out;
}

void ext_sync_close(SyncHandleTable& table, const std::string& handle) { table.remove(handle); }

}  // namespace velorn::app::ext::sync_files
