#include "app/src/ext/secure_session/upload.hpp"

#include <nlohmann/json.hpp>

#include "app/src/ext/secure_session/session.hpp"
#include "app/src/transfer/upload/multipart_send.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/secure/area/names.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext::secure_session {
namespace {

// The sealed stream through `write`; stops quietly when the exchange ended early (its answer tells why).
Result<> write_sealed(const core::secure::area::ContentSealer& sealer, core::secure::area::ByteView content,
                      const PieceWriter& write) {
    bool ended = false;
    auto sealed = sealer.seal(content, [&](core::secure::area::ByteView piece) -> Result<> {
        if (write(piece)) return {};
        ended = true;
        return fail("ended");
    });
    if (!sealed && !ended) return sealed;
    return {};
}

core::secure::area::ByteView text_bytes(const std::string& s) { return core::secure::area::as_bytes(s); }

std::optional<std::string> uploaded_file_id(const std::string& body) {
    const auto j = parse_json_or_discarded(body);
    if (!j.is_object()) return std::nullopt;
    const auto* id = &j;
    if (auto f = j.find("file"); f != j.end() && f->is_object() && f->contains("fileId")) {
        id = &(*f)["fileId"];
    } else if (auto top = j.find("fileId"); top != j.end()) {
        id = &*top;
    } else {
        return std::nullopt;
    }
    if (!id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace

SyncError secure_ext_error(const Error& e) {
    const std::string text = e.text();
    if (text == "locked") return {"secure_locked", "Güvenli Alan kilitlendi; oturum kapandı", std::nullopt};
    return {"error", text, std::nullopt};
}

bool secure_file_id_valid(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

void secure_enc_headers(core::net::HttpRequest& request, const core::secure::area::ContentSealer& sealer,
                        const core::secure::area::Id16& oid) {
    request.headers.emplace_back("X-Vl-Encrypted", "1");
    request.headers.emplace_back("X-Vl-Wrapped-Key", sealer.wrapped_key());
    request.headers.emplace_back("X-Vl-Enc-Meta", sealer.enc_meta());
    request.headers.emplace_back("X-Vl-Enc-Oid", core::secure::area::oid_text(oid));
}

SyncResult<SecureUploadResult> secure_upload_new(core::secure::area::SecureState& state, const SecureNet& net,
                                                 const EntrySnapshot& snap, const std::string& name,
                                                 core::secure::area::ByteView content, const std::string& content_type) {
    if (!snap.folder_id) return sync_files::sync_fail("no_folder", "Klasör bilinmiyor");
    auto master = state.master_key();
    if (!master) return std::unexpected(secure_ext_error(master.error()));
    auto base = state.server_config();
    if (!base) return std::unexpected(secure_ext_error(base.error()));
    const core::secure::area::Id16 oid = core::secure::area::random_id16();
    auto sealer = core::secure::area::ContentSealer::make(*master, content.size(), content_type, oid);
    if (!sealer) return std::unexpected(secure_ext_error(sealer.error()));
    std::string stored_name = name;
    if (snap.names_encrypted) {
        auto sealed_name = core::secure::area::encrypt_name(*master, name, 1, oid);
        if (!sealed_name) return std::unexpected(secure_ext_error(sealed_name.error()));
        stored_name = std::move(*sealed_name);
    }
    master->wipe();

    transfer::upload::SendJob part;
    part.field = "file";
    part.file_name = stored_name;
    part.mime = "application/octet-stream";
    const auto frame = transfer::upload::multipart_frame(part, "velorn-" + random_hex_id());

    core::net::HttpRequest req;
    req.method = "POST";
    req.url = *base + "/storage/upload?folderId=" + std::to_string(*snap.folder_id);
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(std::string_view(snap.token)));
    secure_enc_headers(req, *sealer, oid);
    if (snap.names_encrypted) req.headers.emplace_back("X-Vl-Name-Encrypted", "1");
    req.headers.emplace_back("Content-Type", frame.content_type);
    auto answer = secure_send_streamed(net, std::move(req), [&](const PieceWriter& write) -> Result<> {
        if (!write(text_bytes(frame.prefix))) return {};
        VL_TRY(write_sealed(*sealer, content, write));
        write(text_bytes(frame.suffix));
        return {};
    });
    if (!answer) {
        if (answer.error().code == k_producer_failed) return sync_files::sync_fail("error", answer.error().detail);
        return sync_files::sync_fail("network", answer.error().text());
    }
    const bool locked = !state.key_if_current(snap.generation);
    const bool stored = answer->status >= 200 && answer->status <= 299;
    if (locked && !stored) return sync_files::sync_fail("secure_locked", "Güvenli Alan kilitlendi");
    if (!stored)
        return sync_files::sync_fail(secure_http_error_text(answer->status, answer->body),
                                     "Yüklenemedi (HTTP " + std::to_string(answer->status) + ")");
    auto file_id = uploaded_file_id(answer->body);
    if (!file_id) return sync_files::sync_fail("error", "Sunucu yanıtında fileId yok");
    // The id goes into later request paths.
    if (!secure_file_id_valid(*file_id)) return sync_files::sync_fail("error", "Sunucu yanıtında fileId geçersiz");
    return SecureUploadResult{*snap.folder_id, std::move(*file_id), oid, locked};
}

}  // namespace velorn::app::ext::secure_session
