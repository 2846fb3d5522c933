// The operations of an extension on its sync-file handle: read, meta, save-as and rename; write is
// sync_handle_save.

#include <chrono>

#include "app/src/ext/sync_files/ops.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext::sync_files {
namespace {

std::int64_t wall_secs(const Clock& c) {
    return std::chrono::duration_cast<std::chrono::seconds>(c.wall().time_since_epoch()).count();
}

nlohmann::ordered_json ok_body(nlohmann::ordered_json body) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = 200;
    j["body"] = std::move(body);
    return j;
}

SyncResult<> read_op(SyncFiles& sf, const HandleCall& call, const std::string& id) {
    return sf.table.with(call.ext_id, id, [](SyncHandle& h) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["status"] = 200;
        j["bodyBase64"] = core::secret_store::b64_encode(
            std::span(reinterpret_cast<const std::uint8_t*>(h.content.data()), h.content.size()));
        j["contentType"] = h.content_type;
        return j;
    });
}

SyncResult<> meta_op(SyncFiles& sf, const HandleCall& call, const std::string& id) {
    return sf.table.with(call.ext_id, id, [&](SyncHandle& h) { return ok_body(sf.table.record(h)); });
}

SyncResult<> save_as_op(SyncFiles& sf, const HandleCall& call, const std::string& id, std::string_view query) {
    if (!call.content) return sync_fail("bad_request", "içerik gerekli");
    const auto name = sync_name_filter(query_param(query, "name"));
    if (!name) return sync_fail("bad_name", k_msg_bad_name);
    auto source = sf.table.get(call.ext_id, id, true);
    if (!source) return std::unexpected(source.error());
    if (call.content->size() > k_max_content) return sync_fail("too_large", k_msg_too_large);
    auto cred = sync_api_credentials(sf.ext);
    if (!cred) return std::unexpected(cred.error());
    const std::string new_path = sync_path_join(sync_path_parent(source->path), *name);
    auto probe = sync_name_probe(sf.net, *cred, source->device_id, new_path, "Denetlenemedi");
    if (!probe) return std::unexpected(probe.error());
    if (*probe == Probe::Taken) return sync_fail("name_exists", k_msg_name_exists);

    std::string type;
    if (call.content_type && !call.content_type->empty() && call.content_type->size() < 100)
        type = *call.content_type;
    else
        type = mime_for_name(*name).value_or(source->content_type);
    // Without a base version the service refuses to replace a file that appeared since the probe.
    auto put = sync_file_put(sf.net, *cred, {source->device_id, new_path, std::nullopt, type, &*call.content});
    if (auto* e = std::get_if<SyncError>(&put)) return std::unexpected(std::move(*e));
    if (auto* r = std::get_if<PutRefused>(&put)) return std::unexpected(sync_handle_error(r->status, r->body, "Kaydedilemedi"));
    const auto& stored = std::get<PutStored>(put);

    const Clock& clock = sf.table.clock();
    SyncHandle h;
    h.node_id = stored.node_id;
    h.ext_id = call.ext_id;
    h.path = new_path;
    h.name = *name;
    h.content_type = type;
    h.mode = source->mode;
    h.contribution = source->contribution;
    h.updated_at = utc_stamp(wall_secs(clock));
    h.content = *call.content;
    h.last_used = clock.now();
    h.device_id = source->device_id;
    h.version = stored.version_id;
    h.user_generation = cred->user_generation;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    const std::string new_id = SyncHandleTable::new_id();
    body["handle"] = new_id;
    body["expiresAt"] = utc_stamp(wall_secs(clock) + k_handle_idle.count());
    body["file"] = sf.table.record(h);
    sf.table.insert(new_id, std::move(h));
    return ok_body(std::move(body));
}

SyncResult<> rename_op(SyncFiles& sf, const HandleCall& call, const std::string& id) {
    std::optional<std::string> name;
    if (call.body && call.body->is_object()) {
        auto it = call.body->find("name");
        if (it != call.body->end() && it->is_string()) name = std::string(trim_unicode_space(it->get<std::string>()));
    }
    if (!name || !sync_name_valid(*name)) return sync_fail("bad_name", k_msg_bad_name);
    auto source = sf.table.get(call.ext_id, id, true);
    if (!source) return std::unexpected(source.error());
    const std::string new_path = sync_path_join(sync_path_parent(source->path), *name);
    auto success = [&](SyncHandle& h) {
        nlohmann::ordered_json b = nlohmann::ordered_json::object();
        b["success"] = true;
        b["file"] = sf.table.record(h);
        return ok_body(std::move(b));
    };
    if (new_path == source->path) return sf.table.with(call.ext_id, id, success);
    auto cred = sync_api_credentials(sf.ext);
    if (!cred) return std::unexpected(cred.error());
    auto answer = sync_file_move(sf.net, *cred, source->device_id, source->path, new_path);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(sync_handle_error(answer->status, answer->body, "Yeniden adlandırılamadı"));
    const auto type = mime_for_name(*name);
    auto done = sf.table.with(call.ext_id, id, [&](SyncHandle& h) {
        h.path = new_path;
        h.name = *name;
        if (type) h.content_type = *type;
        return success(h);
    });
    if (!done) {
        // The file carries its new name on the service: say which.
        SyncError e = done.error();
        e.data = nlohmann::ordered_json{{"path", new_path}, {"name", *name}};
        return std::unexpected(std::move(e));
    }
    return done;
}

}  // namespace

SyncResult<> sync_handle_op(SyncFiles& sf, const HandleCall& call) {
    const std::string_view full = call.path;
    const std::size_t q = full.find('?');
    std::string_view resource = full.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : full.substr(q + 1);
    if (resource.size() > 7 && resource.starts_with("handles/")) resource.remove_prefix(8);
    const std::size_t slash = resource.find('/');
    const std::string id(resource.substr(0, slash));
    const std::string_view sub = slash == std::string_view::npos ? std::string_view() : resource.substr(slash + 1);
    // A handle opened for the user signed in before is theirs: it goes.
    const auto opened_for = sf.table.with(call.ext_id, id, [](SyncHandle& h) { return h.user_generation; });
    if (opened_for && !ext_same_user(sf.ext, *opened_for)) {
        sf.table.remove(id);
        return sync_fail("bad_handle", k_msg_bad_handle);
    }

    if (call.method == "GET" && sub.empty()) return read_op(sf, call, id);
    if (call.method == "GET" && sub == "meta") return meta_op(sf, call, id);
    if (call.method == "PUT" && sub.empty()) {
        if (!call.content) return sync_fail("bad_request", "içerik gerekli");
        // "ifVersion=+7" is 7: the sign is read before "+" would decode to a blank.
        const auto raw = query_param_raw(query, "ifVersion");
        const auto decoded = query_param(query, "ifVersion");
        auto if_version = parse_opt_i64(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
        if (!if_version) if_version = parse_opt_i64(decoded ? std::optional<std::string_view>(*decoded) : std::nullopt);
        if (!if_version) return sync_fail("bad_request", "ifVersion gerekli");
        return sync_handle_save(sf, call.ext_id, id, *call.content, *if_version, call.content_type);
    }
    if (call.method == "POST" && sub == "save-as") return save_as_op(sf, call, id, query);
    if (call.method == "PATCH" && sub.empty()) return rename_op(sf, call, id);
    return sync_fail("unsupported", "Bu işlem senkron dosyasında desteklenmiyor");
}

}  // namespace velorn::app::ext::sync_files
