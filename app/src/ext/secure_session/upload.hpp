#pragma once
// New files of a secure session in the Secure Area (save-as and conflict copies), and the encrypted
// body every upload and save sends: content sealed on this device under a fresh file key, the key
// wrapped under the master key, the name sealed when the folder's names are encrypted. The service
// receives only ciphertext, the wrapped key, the encMeta record and the object id.

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/ext/secure_session/requests.hpp"
#include "app/src/ext/sync_files/error.hpp"
#include "core/src/base/wiped_json.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::ext::secure_session {

using sync_files::SyncError;
using sync_files::SyncResult;

// What an operation needs of a session file and its session, copied so that no lock is held while
// the network is used.
struct EntrySnapshot {
    std::optional<std::int64_t> folder_id;
    std::string file_id;
    std::string name;
    std::string content_type;
    std::string mode;
    std::string contribution;
    core::secure::area::Id16 oid{};
    std::int64_t version = 0;
    WipedString token;
    std::uint64_t generation = 0;
    bool names_encrypted = false;
};

struct SecureUploadResult {
    std::int64_t folder_id = 0;
    std::string file_id;
    core::secure::area::Id16 oid{};
    // The service stored the file but the Secure Area was locked or re-keyed meanwhile.
    bool locked_after = false;
};

// "locked" becomes secure_locked, any other text `error` with the text.
SyncError secure_ext_error(const Error& e);

// The four encryption headers, in their order.
void secure_enc_headers(core::net::HttpRequest& request, const core::secure::area::ContentSealer& sealer,
                        const core::secure::area::Id16& oid);

// POST {base}/storage/upload?folderId=… with one multipart part "file" holding the sealed stream.
SyncResult<SecureUploadResult> secure_upload_new(core::secure::area::SecureState& state, const SecureNet& net,
                                                 const EntrySnapshot& snap, const std::string& name,
                                                 core::secure::area::ByteView content, const std::string& content_type);

// Letters, digits, "-" and "_", not empty: what may stand in a request path.
bool secure_file_id_valid(std::string_view id);

}  // namespace velorn::app::ext::secure_session
