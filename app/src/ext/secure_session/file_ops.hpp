#pragma once
// Opening a Secure Area file for an extension and the operations on its session's handles: read,
// meta, save (the version check, the encrypted PUT and the conflict copy) and save-as. Nothing but a
// save or save-as reaches the service, and then only ciphertext. Blocking: run on the blocking pool.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/secure_session/requests.hpp"
#include "app/src/ext/secure_session/upload.hpp"
#include "app/src/ext/secure_session/session.hpp"

namespace velorn::app::ext::secure_session {

struct SecureFiles {
    core::secure::area::SecureState& state;
    SecureNet net;
    ExtState* ext = nullptr;  // when set, the open's extension must be installed, enabled and not blocked
};

struct SecureOpenArgs {
    std::string ext_id;
    std::string file_id;
    std::string name;
    std::string mode;
    std::int64_t version = 0;
    std::string enc_meta;
    std::string wrapped_key;
    std::optional<std::string> enc_oid;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> updated_at;
    std::optional<std::string> content_type;
    std::string contribution;
    bool names_encrypted = false;
};

// The `args` object; the error names the member that is missing or of the wrong type.
Result<SecureOpenArgs> secure_open_args_from_json(const nlohmann::json& args);

// {handle, expiresAt, file}; the session replaces whatever the slot held. Errors are plain texts.
Result<nlohmann::ordered_json> secure_session_open(SecureFiles& sf, const std::string& token,
                                                   const SecureOpenArgs& args);

// One `server` call of an extension on "handles/vls_…".
struct SecureCall {
    std::string ext_id;
    std::string method;  // upper-case
    std::string path;    // "handles/<handle>[/action][?query]"
    std::optional<SodiumBuffer> body;
    std::optional<std::string> content_type;
};
SyncResult<> secure_session_op(SecureFiles& sf, SecureCall call);

// A copy of the handle's entry and its session's facts; read_only when `write` is asked of a "read" file.
SyncResult<EntrySnapshot> secure_session_file_snapshot(core::secure::area::SecureState& state, const std::string& ext_id,
                                                       const std::string& handle, bool write);

}  // namespace velorn::app::ext::secure_session
