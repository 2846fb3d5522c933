// Opening and closing a secure session.

#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/secure_session/file_ops.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/texts.hpp"

namespace velorn::app::ext::secure_session {
namespace {

using core::secure::area::refuse;

Result<std::optional<std::string>> arg_str(const nlohmann::json& args, const char* key, bool required) {
    auto it = args.find(key);
    if (it == args.end() || (!required && it->is_null())) {
        if (required) return fail("invalid_args", std::string("missing `") + key + "`");
        return std::optional<std::string>();
    }
    if (!it->is_string()) return fail("invalid_args", std::string("`") + key + "` is not a string");
    return std::optional(it->get<std::string>());
}

Result<std::optional<std::int64_t>> arg_i64(const nlohmann::json& args, const char* key, bool required) {
    auto it = args.find(key);
    if (it == args.end() || (!required && it->is_null())) {
        if (required) return fail("invalid_args", std::string("missing `") + key + "`");
        return std::optional<std::int64_t>();
    }
    if (auto n = json_int64(*it)) return std::optional(*n);
    return fail("invalid_args", std::string("`") + key + "` is not a signed 64-bit integer");
}

Result<> extension_may_open(ExtState* ext, const std::string& ext_id) {
    if (!ext) return {};
    const auto install = ext_find_install(*ext, ext_id);
    if (!install) return refuse("Uzantı kurulu değil");
    if (install->blocked) return refuse("Uzantı engellendi: " + *install->blocked);
    if (!install->enabled) return refuse("Uzantı devre dışı");
    return {};
}

}  // namespace

Result<SecureOpenArgs> secure_open_args_from_json(const nlohmann::json& args) {
    if (!args.is_object()) return fail("invalid_args", "`args` is not an object");
    SecureOpenArgs a;
    a.ext_id = *VL_TRY(arg_str(args, "extId", true));
    a.file_id = *VL_TRY(arg_str(args, "fileId", true));
    a.name = *VL_TRY(arg_str(args, "name", true));
    a.mode = *VL_TRY(arg_str(args, "mode", true));
    a.version = *VL_TRY(arg_i64(args, "version", true));
    a.enc_meta = *VL_TRY(arg_str(args, "encMeta", true));
    a.wrapped_key = *VL_TRY(arg_str(args, "wrappedKey", true));
    a.enc_oid = VL_TRY(arg_str(args, "encOid", false));
    a.folder_id = VL_TRY(arg_i64(args, "folderId", false));
    a.updated_at = VL_TRY(arg_str(args, "updatedAt", false));
    a.content_type = VL_TRY(arg_str(args, "contentType", false));
    a.contribution = *VL_TRY(arg_str(args, "contribution", true));
    auto ne = args.find("namesEncrypted");
    if (ne == args.end() || !ne->is_boolean()) return fail("invalid_args", "`namesEncrypted` is not a boolean");
    a.names_encrypted = ne->get<bool>();
    return a;
}

Result<nlohmann::ordered_json> secure_session_open(SecureFiles& sf, const std::string& token,
                                                   const SecureOpenArgs& args) {
    auto hold = sf.state.hold_key();
    if (!hold) return refuse(core::secure::area::text::locked);
    auto base = sf.state.server_config();
    if (!base) return refuse(core::secure::area::text::not_ready);
    if (!secure_file_id_valid(args.file_id)) return refuse("geçersiz fileId");
    if (!secure_name_valid(args.name)) return refuse("geçersiz ad");
    VL_TRY(extension_may_open(sf.ext, args.ext_id));
    const std::string mode = args.mode == "readwrite" ? "readwrite" : "read";

    auto answer = secure_download(sf.net, *base + "/storage/download/" + args.file_id, token, k_max_file_bytes,
                                  hold->on_lock);
    if (!answer) {
        if (hold->on_lock->load()) return refuse(core::secure::area::text::locked);
        if (answer.error().code == "too_large") return refuse("too_large");
        return refuse(answer.error().text());
    }
    if (answer->status < 200 || answer->status > 299) return refuse(secure_http_error_text(answer->status, answer->body));

    auto content = SodiumBuffer::make(answer->body.size());
    if (!content) return refuse("bellek yetmedi");
    std::optional<std::string_view> enc_oid;
    if (args.enc_oid) enc_oid = *args.enc_oid;
    auto opened = core::secure::area::secure_decrypt_content(hold->key, args.wrapped_key, args.enc_meta, enc_oid,
                                                       core::secure::area::as_bytes(answer->body), *content);
    hold->key.wipe();
    std::string().swap(answer->body);  // the ciphertext goes before the session is built
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!sf.state.key_if_current(hold->generation)) return refuse(core::secure::area::text::locked);

    core::secure::area::Id16 oid{};
    if (opened->oid) {
        oid = *opened->oid;
    } else if (args.enc_oid && !args.enc_oid->empty()) {
        oid = VL_TRY(core::secure::area::parse_oid(*args.enc_oid));
    } else {
        oid = core::secure::area::random_id16();
    }

    SecureSessionFile file;
    file.file_id = args.file_id;
    file.name = args.name;
    file.content_type = args.content_type && !args.content_type->empty() ? *args.content_type : opened->content_type;
    file.mode = mode;
    file.contribution = args.contribution;
    file.updated_at = args.updated_at.value_or("");
    file.folder_id = args.folder_id;
    file.version = args.version;
    file.content = std::move(*content);
    file.oid = oid;
    file.content_serial = secure_session_content_serial();

    const std::string handle = secure_session_new_handle();
    auto record = secure_session_record(file, sf.net.clock);
    auto session = std::make_shared<ExtSecureSession>(args.ext_id, hold->generation, token, args.names_encrypted);
    session->files.emplace(handle, std::move(file));
    secure_session_replace(sf.state, session);
    // The install may have changed during the download: a registry change that came before this look
    // is seen here, one after it drops the session it finds.
    if (sf.ext) {
        const auto install = ext_find_install(*sf.ext, args.ext_id);
        if (!install || !ext_install_usable(*install)) {
            secure_session_drop(sf.state, session);
            return refuse("Uzantı devre dışı");
        }
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["handle"] = handle;
    out["expiresAt"] = secure_session_expires_at(sf.net.clock);
    out["file"] = std::move(record);
    return out;
}

}  // namespace velorn::app::ext::secure_session
