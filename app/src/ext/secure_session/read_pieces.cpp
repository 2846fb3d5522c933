// The pieces of a large read.

#include "app/src/ext/secure_session/read_pieces.hpp"

#include <algorithm>

#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext::secure_session {

nlohmann::ordered_json secure_read_head(const std::string& handle, const SecureSessionFile& file) {
    const std::uint64_t size = file.content.size();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = 200;
    out["contentType"] = file.content_type;
    out["bodyPieces"] = nlohmann::ordered_json{{"handle", handle},
                                               {"read", file.content_serial},
                                               {"count", (size + k_read_piece_bytes - 1) / k_read_piece_bytes},
                                               {"size", size}};
    return out;
}

SyncResult<std::string> secure_read_piece(core::secure::area::SecureState& state, const ReadPieceAsk& ask) {
    auto session = secure_session_access(state, ask.ext_id);
    if (!session) return std::unexpected(std::move(session.error()));
    std::lock_guard lock((*session)->files_mutex);
    auto it = (*session)->files.find(ask.handle);
    if (it == (*session)->files.end()) return sync_files::sync_fail("bad_handle", "Tanıtıcı geçersiz");
    const SecureSessionFile& file = it->second;
    if (file.content_serial != ask.read)
        return sync_files::sync_fail("read_changed", "Dosya okunurken değişti; baştan okuyun");
    const auto content = file.content.view();
    if (ask.index >= (content.size() + k_read_piece_bytes - 1) / k_read_piece_bytes)
        return sync_files::sync_fail("bad_request", "parça yok");
    const std::uint64_t at = ask.index * k_read_piece_bytes;
    // The table encoder: the page receives these texts as they are, so their timing hides nothing.
    return core::secret_store::b64_encode_public(
        content.subspan(at, std::min<std::uint64_t>(k_read_piece_bytes, content.size() - at)));
}

}  // namespace velorn::app::ext::secure_session
