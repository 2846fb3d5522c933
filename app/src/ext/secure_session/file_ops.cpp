// The operations on a secure session's handles.

#include "app/src/ext/secure_session/file_ops.hpp"

#include <ctime>

#include "app/src/ext/secure_session/read_pieces.hpp"
#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext::secure_session {
namespace {

using sync_files::sync_fail;

constexpr const char* k_msg_unsupported = "Bu işlem güvenli oturumda desteklenmiyor";
constexpr const char* k_msg_bad_handle = "Tanıtıcı geçersiz";
constexpr const char* k_msg_limit = "Bu oturumda en çok 16 dosya açılabilir";

std::unexpected<SyncError> bad_handle() { return sync_fail("bad_handle", k_msg_bad_handle); }

std::tm local_time(const Clock& clock) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::uint64_t session_bytes(const ExtSecureSession& s) {
    std::uint64_t sum = 0;
    for (const auto& [h, f] : s.files) sum += f.content.size();
    return sum;
}

SyncResult<> too_large_session() {
    return sync_fail("too_large", "Bu oturumdaki dosyalar en çok 1 GB olabilir");
}

// The request's type when it is 1 to 99 bytes, else the entry's.
std::string chosen_type(const std::optional<std::string>& given, const std::string& entry) {
    if (given && !given->empty() && given->size() < 100) return *given;
    return entry;
}

nlohmann::ordered_json save_answer(std::int64_t version, nlohmann::ordered_json record,
                                   const std::string* conflict_copy = nullptr) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["success"] = true;
    body["versionNo"] = version;
    body["plainVersions"] = 0;
    body["file"] = std::move(record);
    if (conflict_copy) body["conflictCopy"] = nlohmann::ordered_json{{"name", *conflict_copy}};
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = 200;
    out["body"] = std::move(body);
    return out;
}

// A session file made from the snapshot and what a save or upload gave it.
SecureSessionFile entry_from(const EntrySnapshot& snap, SodiumBuffer content, const Clock& clock) {
    SecureSessionFile f;
    f.file_id = snap.file_id;
    f.name = snap.name;
    f.content_type = snap.content_type;
    f.mode = snap.mode;
    f.contribution = snap.contribution;
    f.updated_at = secure_session_now(clock);
    f.folder_id = snap.folder_id;
    f.version = snap.version;
    f.content = std::move(content);
    f.oid = snap.oid;
    f.content_serial = secure_session_content_serial();
    return f;
}

// Puts `file` under `handle` again after a request: the session rule once more, then the entry.
SyncResult<nlohmann::ordered_json> store_entry(SecureFiles& sf, const std::string& ext_id, const std::string& handle,
                                               SecureSessionFile file) {
    auto session = secure_session_access(sf.state, ext_id);
    if (!session) return std::unexpected(std::move(session.error()));
    std::lock_guard lock((*session)->files_mutex);
    auto it = (*session)->files.find(handle);
    if (it == (*session)->files.end()) return bad_handle();
    it->second = std::move(file);  // the previous content is zeroed as it goes
    return secure_session_record(it->second, sf.net.clock);
}

SyncResult<> read_op(SecureFiles& sf, const std::string& ext_id, const std::string& handle, bool meta) {
    auto session = secure_session_access(sf.state, ext_id);
    if (!session) return std::unexpected(std::move(session.error()));
    std::lock_guard lock((*session)->files_mutex);
    auto it = (*session)->files.find(handle);
    if (it == (*session)->files.end()) return bad_handle();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = 200;
    if (meta) {
        out["body"] = secure_session_record(it->second, sf.net.clock);
    } else if (it->second.content.size() > k_read_piece_bytes) {
        return secure_read_head(handle, it->second);
    } else {
        // Every member is in place before the text goes in: growing the member list copies the values
        // it moves (their keys are const), and the text is a third larger than the content.
        out["bodyBase64"] = nullptr;
        out["contentType"] = it->second.content_type;
        // The table encoder, five times the constant-time one's speed: the page receives this text
        // whole, so the encoding's timing hides nothing the answer does not show.
        out["bodyBase64"] = core::secret_store::b64_encode_public(it->second.content.view());
    }
    return out;
}

// A save the service stored while the Secure Area locked: reported with its version, then the session goes.
SyncResult<> stored_then_locked(SecureFiles& sf, const std::string& ext_id, EntrySnapshot snap, SodiumBuffer content,
                                const std::string* conflict_copy) {
    const std::int64_t version = snap.version;
    auto record = secure_session_record(entry_from(snap, std::move(content), sf.net.clock), sf.net.clock);
    if (auto session = std::dynamic_pointer_cast<ExtSecureSession>(sf.state.session());
        session && session->ext_id == ext_id)
        secure_session_drop(sf.state, session);
    return save_answer(version, std::move(record), conflict_copy);
}

SyncResult<> write_conflict_copy(SecureFiles& sf, const std::string& ext_id, const std::string& handle,
                                 EntrySnapshot snap, SodiumBuffer content, const std::string& type) {
    const std::string copy_name = secure_conflict_copy_name(snap.name, local_time(sf.net.clock));
    auto uploaded = secure_upload_new(sf.state, sf.net, snap, copy_name, content.view(), type);
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    snap.file_id = uploaded->file_id;
    snap.folder_id = uploaded->folder_id;
    snap.oid = uploaded->oid;
    snap.name = copy_name;
    snap.version = 1;
    snap.content_type = type;
    if (uploaded->locked_after) return stored_then_locked(sf, ext_id, std::move(snap), std::move(content), &copy_name);
    auto record = store_entry(sf, ext_id, handle, entry_from(snap, std::move(content), sf.net.clock));
    if (!record) return std::unexpected(std::move(record.error()));
    return save_answer(1, std::move(*record), &copy_name);
}

SyncResult<> save_op(SecureFiles& sf, const std::string& ext_id, const std::string& handle, SodiumBuffer content,
                     std::int64_t if_version, const std::optional<std::string>& given_type) {
    auto snap = secure_session_file_snapshot(sf.state, ext_id, handle, true);
    if (!snap) return std::unexpected(std::move(snap.error()));
    if (if_version != snap->version) {
        auto session = secure_session_access(sf.state, ext_id);
        if (!session) return std::unexpected(std::move(session.error()));
        std::lock_guard lock((*session)->files_mutex);
        auto it = (*session)->files.find(handle);
        nlohmann::ordered_json current = it == (*session)->files.end()
                                             ? nlohmann::ordered_json(nullptr)
                                             : secure_session_record(it->second, sf.net.clock);
        return std::unexpected(SyncError{"version_conflict", "Dosya bu oturumda başka bir sürümle değişti",
                                         nlohmann::ordered_json{{"current", std::move(current)}}});
    }
    {
        auto session = secure_session_access(sf.state, ext_id);
        if (!session) return std::unexpected(std::move(session.error()));
        std::lock_guard lock((*session)->files_mutex);
        auto it = (*session)->files.find(handle);
        const std::uint64_t old = it == (*session)->files.end() ? 0 : it->second.content.size();
        if (session_bytes(**session) - old + content.size() > k_max_session_bytes) return too_large_session();
    }
    auto master = sf.state.master_key();
    if (!master) return std::unexpected(secure_ext_error(master.error()));
    auto base = sf.state.server_config();
    if (!base) return std::unexpected(secure_ext_error(base.error()));
    const std::string type = chosen_type(given_type, snap->content_type);
    auto sealer = core::secure::area::ContentSealer::make(*master, content.size(), type, snap->oid);
    master->wipe();
    if (!sealer) return std::unexpected(secure_ext_error(sealer.error()));

    core::net::HttpRequest req;
    req.method = "PUT";
    req.url = *base + "/storage/files/" + snap->file_id + "/content?ifVersion=" + std::to_string(if_version);
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(std::string_view(snap->token)));
    secure_enc_headers(req, *sealer, snap->oid);
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    auto answer = secure_send_streamed(sf.net, std::move(req), [&](const PieceWriter& write) -> Result<> {
        bool ended = false;
        auto sealed = sealer->seal(content.view(), [&](core::secure::area::ByteView piece) -> Result<> {
            if (write(piece)) return {};
            ended = true;
            return fail("ended");
        });
        if (!sealed && !ended) return sealed;
        return {};
    });
    if (!answer) {
        if (answer.error().code == k_producer_failed) return sync_fail("error", answer.error().detail);
        return sync_fail("network", answer.error().text());
    }
    const bool stored = answer->status >= 200 && answer->status <= 299;
    const bool locked = !sf.state.key_if_current(snap->generation);
    if (locked && !stored) return sync_fail("secure_locked", "Güvenli Alan kilitlendi; kaydedilmedi");
    if (answer->status == 409 && secure_http_error_text(answer->status, answer->body) == "version_conflict")
        return write_conflict_copy(sf, ext_id, handle, std::move(*snap), std::move(content), type);
    if (!stored)
        return sync_fail(secure_http_error_text(answer->status, answer->body),
                         "Kaydedilemedi (HTTP " + std::to_string(answer->status) + ")");

    std::int64_t version = snap->version + 1;
    const auto j = parse_json_or_discarded(answer->body);
    if (j.is_object()) {
        auto v = j.find("versionNo");
        if (const auto n = v != j.end() ? json_int64(*v) : std::nullopt) version = *n;
    }
    snap->version = version;
    snap->content_type = type;
    if (locked) return stored_then_locked(sf, ext_id, std::move(*snap), std::move(content), nullptr);
    auto record = store_entry(sf, ext_id, handle, entry_from(*snap, std::move(content), sf.net.clock));
    if (!record) return std::unexpected(std::move(record.error()));
    return save_answer(version, std::move(*record));
}

SyncResult<> save_as_op(SecureFiles& sf, const std::string& ext_id, const std::string& handle, SodiumBuffer content,
                        const std::string& name, const std::optional<std::string>& given_type) {
    auto snap = secure_session_file_snapshot(sf.state, ext_id, handle, true);
    if (!snap) return std::unexpected(std::move(snap.error()));
    // Checked before the upload too, so that a refused save-as leaves nothing on the service.
    {
        auto session = secure_session_access(sf.state, ext_id);
        if (!session) return std::unexpected(std::move(session.error()));
        std::lock_guard lock((*session)->files_mutex);
        if ((*session)->files.size() >= k_max_files) return sync_fail("limit", k_msg_limit);
        if (session_bytes(**session) + content.size() > k_max_session_bytes) return too_large_session();
    }
    const std::string type = chosen_type(given_type, snap->content_type);
    auto uploaded = secure_upload_new(sf.state, sf.net, *snap, name, content.view(), type);
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    if (uploaded->locked_after) {
        if (auto session = std::dynamic_pointer_cast<ExtSecureSession>(sf.state.session());
            session && session->ext_id == ext_id)
            secure_session_drop(sf.state, session);
        // Stored, but no handle can be given for it any more.
        return std::unexpected(SyncError{"secure_locked", "Güvenli Alan kilitlendi; dosya kaydedildi, oturum kapandı",
                                         nlohmann::ordered_json{{"fileId", uploaded->file_id}, {"name", name}}});
    }
    const std::string new_handle = secure_session_new_handle();
    auto session = secure_session_access(sf.state, ext_id);
    if (!session) return std::unexpected(std::move(session.error()));
    std::lock_guard lock((*session)->files_mutex);
    if ((*session)->files.size() >= k_max_files) return sync_fail("limit", k_msg_limit);
    auto source = (*session)->files.find(handle);
    SecureSessionFile f;
    f.file_id = uploaded->file_id;
    f.name = name;
    f.content_type = type;
    f.mode = "readwrite";
    f.contribution = source == (*session)->files.end() ? std::string() : source->second.contribution;
    f.updated_at = secure_session_now(sf.net.clock);
    f.folder_id = uploaded->folder_id;
    f.version = 1;
    f.content = std::move(content);
    f.oid = uploaded->oid;
    f.content_serial = secure_session_content_serial();
    auto record = secure_session_record(f, sf.net.clock);
    (*session)->files.emplace(new_handle, std::move(f));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["handle"] = new_handle;
    body["expiresAt"] = secure_session_expires_at(sf.net.clock);
    body["file"] = std::move(record);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = 200;
    out["body"] = std::move(body);
    return out;
}

}  // namespace

SyncResult<EntrySnapshot> secure_session_file_snapshot(core::secure::area::SecureState& state, const std::string& ext_id,
                                                       const std::string& handle, bool write) {
    auto session = secure_session_access(state, ext_id);
    if (!session) return std::unexpected(std::move(session.error()));
    const ExtSecureSession& s = **session;
    std::lock_guard lock((*session)->files_mutex);
    auto it = s.files.find(handle);
    if (it == s.files.end()) return bad_handle();
    const SecureSessionFile& f = it->second;
    if (write && f.mode != "readwrite") return sync_fail("read_only", "Bu dosya yalnız okunur açıldı");
    EntrySnapshot snap;
    snap.folder_id = f.folder_id;
    snap.file_id = f.file_id;
    snap.name = f.name;
    snap.content_type = f.content_type;
    snap.mode = f.mode;
    snap.contribution = f.contribution;
    snap.oid = f.oid;
    snap.version = f.version;
    snap.token = s.token;
    snap.generation = s.generation;
    snap.names_encrypted = s.names_encrypted;
    return snap;
}

SyncResult<> secure_session_op(SecureFiles& sf, SecureCall call) {
    const std::size_t q = call.path.find('?');
    const std::string_view before = std::string_view(call.path).substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : call.path.substr(q + 1);
    std::string handle;
    std::string action;
    if (before.starts_with("handles/")) {
        const std::string_view rest = before.substr(8);
        const std::size_t slash = rest.find('/');
        handle = std::string(rest.substr(0, slash));
        if (slash != std::string_view::npos) action = std::string(rest.substr(slash + 1));
    }
    if (call.method == "GET" && (action.empty() || action == "meta"))
        return read_op(sf, call.ext_id, handle, action == "meta");
    if (call.method == "PUT" && action.empty()) {
        if (!call.body) return sync_fail("bad_request", "içerik gerekli");
        // "ifVersion=+7" is 7: the sign is read before "+" would decode to a blank.
        const auto raw = sync_files::query_param_raw(query, "ifVersion");
        auto if_version = sync_files::parse_opt_i64(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
        if (!if_version) {
            const auto decoded = sync_files::query_param(query, "ifVersion");
            if_version = sync_files::parse_opt_i64(decoded ? std::optional<std::string_view>(*decoded) : std::nullopt);
        }
        if (!if_version) return sync_fail("bad_request", "ifVersion gerekli");
        if (call.body->size() > k_max_file_bytes) return sync_fail("too_large", "Dosya en çok 203 MB olabilir");
        return save_op(sf, call.ext_id, handle, std::move(*call.body), *if_version, call.content_type);
    }
    if (call.method == "POST" && action == "save-as") {
        if (!call.body) return sync_fail("bad_request", "içerik gerekli");
        const auto name = secure_name_filter(sync_files::query_param(query, "name"));
        if (!name) return sync_fail("bad_name", "Ad geçersiz (≤ 255, / ve \\ olmadan)");
        if (call.body->size() > k_max_file_bytes) return sync_fail("too_large", "Dosya en çok 203 MB olabilir");
        return save_as_op(sf, call.ext_id, handle, std::move(*call.body), *name, call.content_type);
    }
    return sync_fail("secure_session", k_msg_unsupported);
}

}  // namespace velorn::app::ext::secure_session
