#pragma once
// A whole-content read of a session file larger than one piece is answered in pieces: the read's first
// answer says which content it is and how many pieces it has, and the shell page then asks for each
// piece by its index. No piece is kept here between asks: each is encoded from the session's own copy,
// so the read costs one piece's text beside the content, and a piece is given only while the handle
// still holds the content the read began with.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/secure_session/session.hpp"

namespace velorn::app::ext::secure_session {

// A multiple of 3: the pieces' Base64 texts join into the text of the whole content.
inline constexpr std::uint64_t k_read_piece_bytes = 3ull * 1024 * 1024;

// {status: 200, contentType, bodyPieces: {handle, read, count, size}} for `file` under `handle`.
nlohmann::ordered_json secure_read_head(const std::string& handle, const SecureSessionFile& file);

struct ReadPieceAsk {
    std::string ext_id;
    std::string handle;
    std::uint64_t read = 0;  // the head's `read`
    std::uint64_t index = 0;
};

// The piece's standard Base64 text. `read_changed` when the handle now holds other content (a save or
// a conflict copy replaced it), `bad_request` for an index past the last piece, and the session rule's
// and `bad_handle` as every operation.
SyncResult<std::string> secure_read_piece(core::secure::area::SecureState& state, const ReadPieceAsk& ask);

}  // namespace velorn::app::ext::secure_session
