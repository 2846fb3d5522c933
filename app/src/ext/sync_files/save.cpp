// Saving through a sync-file handle: the version check here, the base version at the service, and a
// conflict copy beside the file when the service has a newer version.

#include <chrono>
#include <ctime>

#include "app/src/ext/sync_files/ops.hpp"
#include "app/src/ext/sync_files/rules.hpp"

namespace velorn::app::ext::sync_files {
namespace {

// Numbered names tried for one conflict copy before giving up.
constexpr int k_copy_name_tries = 100;

std::int64_t save_wall_secs(const Clock& c) {
    return std::chrono::duration_cast<std::chrono::seconds>(c.wall().time_since_epoch()).count();
}

struct SavedAs {
    std::optional<std::int64_t> node_id;
    std::int64_t version = 0;
    std::optional<std::string> copy_path;  // set for a conflict copy
};

SyncResult<> apply_save(SyncFiles& sf, const std::string& ext_id, const std::string& id, const std::string& content,
                        const std::string& type, const SavedAs& saved) {
    return sf.table.with(ext_id, id, [&](SyncHandle& h) {
        h.version = saved.version;
        if (saved.copy_path) {
            h.path = *saved.copy_path;
            h.name = sync_path_name(*saved.copy_path);
            h.node_id = saved.node_id;
        } else if (saved.node_id) {
            h.node_id = saved.node_id;
        }
        h.content_type = type;
        h.content = content;
        h.updated_at = utc_stamp(save_wall_secs(sf.table.clock()));
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["success"] = true;
        body["versionNo"] = saved.version;
        body["plainVersions"] = 0;
        body["file"] = sf.table.record(h);
        if (saved.copy_path) body["conflictCopy"] = nlohmann::ordered_json{{"name", h.name}};
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["status"] = 200;
        j["body"] = std::move(body);
        return j;
    });
}

// A free name beside the file (probed, then stored without a base version so that the service never
// replaces a file that appeared meanwhile), and the copy stored under it.
SyncResult<SavedAs> write_conflict_copy(SyncFiles& sf, const Credentials& cred, const HandleCopy& src,
                                        const std::string& content, const std::string& type) {
    const std::time_t now = std::chrono::system_clock::to_time_t(sf.table.clock().wall());
    std::tm local{};
    localtime_r(&now, &local);
    const std::string name = sync_path_name(src.path);
    const std::string parent = sync_path_parent(src.path);
    const char* fallback = "Çakışma kopyası yazılamadı";
    for (int n = 1; n <= k_copy_name_tries; ++n) {
        const std::string path = sync_path_join(parent, conflict_copy_name(name, local, n));
        auto probe = sync_name_probe(sf.net, cred, src.device_id, path, fallback);
        if (!probe) return std::unexpected(probe.error());
        if (*probe == Probe::Taken) continue;
        auto put = sync_file_put(sf.net, cred, {src.device_id, path, std::nullopt, type, &content});
        if (auto* e = std::get_if<SyncError>(&put)) return std::unexpected(std::move(*e));
        if (auto* r = std::get_if<PutRefused>(&put)) {
            if (r->status == 409 && sync_handle_error_code(r->body) == "exists") continue;
            return std::unexpected(sync_handle_error(r->status, r->body, fallback));
        }
        const auto& stored = std::get<PutStored>(put);
        return SavedAs{stored.node_id, stored.version_id, path};
    }
    return sync_fail("name_exists", k_msg_name_exists);
}

}  // namespace

SyncResult<> sync_handle_save(SyncFiles& sf, const std::string& ext_id, const std::string& handle,
                              const std::string& content, std::int64_t if_version,
                              const std::optional<std::string>& content_type) {
    auto src = sf.table.get(ext_id, handle, true);
    if (!src) return std::unexpected(src.error());
    if (if_version != src->version) {
        auto current = sf.table.with(ext_id, handle, [&](SyncHandle& h) { return sf.table.record(h); });
        if (!current) return std::unexpected(current.error());
        SyncError e{"version_conflict", "Dosya bu oturumda başka bir sürümle değişti",
                    nlohmann::ordered_json{{"current", *current}}};
        return std::unexpected(std::move(e));
    }
    if (content.size() > k_max_content) return sync_fail("too_large", k_msg_too_large);
    auto cred = sync_api_credentials(sf.ext);
    if (!cred) return std::unexpected(cred.error());
    const std::string type = content_type && !content_type->empty() && content_type->size() < 100
                                 ? *content_type
                                 : src->content_type;
    const std::optional<std::int64_t> base = src->version > 0 ? std::optional(src->version) : std::nullopt;
    auto put = sync_file_put(sf.net, *cred, {src->device_id, src->path, base, type, &content});
    if (auto* e = std::get_if<SyncError>(&put)) return std::unexpected(std::move(*e));
    if (auto* r = std::get_if<PutRefused>(&put)) {
        if (r->status != 409 || sync_handle_error_code(r->body) != "conflict")
            return std::unexpected(sync_handle_error(r->status, r->body, "Kaydedilemedi"));
        auto copy = write_conflict_copy(sf, *cred, *src, content, type);
        if (!copy) return std::unexpected(copy.error());
        return apply_save(sf, ext_id, handle, content, type, *copy);
    }
    const auto& stored = std::get<PutStored>(put);
    return apply_save(sf, ext_id, handle, content, type, SavedAs{stored.node_id, stored.version_id, std::nullopt});
}

}  // namespace velorn::app::ext::sync_files
