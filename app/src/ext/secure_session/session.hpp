#pragma once
// The open secure session: one extension's window on files of the Secure Area, decrypted in memory,
// with its key-value records. It sits in the Secure Area's session slot (one at a time) and is valid
// only while the key generation it was opened under is current and a master key is unlocked.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/secure_session/kv_store.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/base/wiped_json.hpp"
#include "core/src/secret_store/sodium_buffer.hpp"
#include "core/src/secure/area/key_types.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::ext::secure_session {

using core::secret_store::SodiumBuffer;
using core::secure::area::Id16;

inline constexpr std::size_t k_max_files = 16;
// An open's encrypted body, and the content of a save.
inline constexpr std::uint64_t k_max_file_bytes = 212'996'096;
// Decrypted content over all files of a session.
inline constexpr std::uint64_t k_max_session_bytes = 1024ull * 1024 * 1024;
inline constexpr std::int64_t k_expiry_seconds = 28'800;

struct SecureSessionFile {
    std::string file_id;
    std::string name;
    std::string content_type;
    std::string mode;  // "read" or "readwrite"
    std::string contribution;
    std::string updated_at;
    std::optional<std::int64_t> folder_id;
    std::int64_t version = 0;
    SodiumBuffer content;
    Id16 oid{};
    // Names this content among every one the process held: a read in pieces goes on only while the
    // handle still holds the content it began with.
    std::uint64_t content_serial = 0;
};

class ExtSecureSession final : public core::secure::area::SecureSession {
  public:
    ExtSecureSession(std::string ext_id, std::uint64_t generation, std::string token = {},
                     bool names_encrypted = false)
        : ext_id(std::move(ext_id)),
          generation(generation),
          token(token.begin(), token.end()),
          names_encrypted(names_encrypted) {
        core::secure::area::wipe_string(token);
    }
    ~ExtSecureSession() override { discard(); }

    // Drops every file (contents zeroed) and every stored value.
    void discard() override;

    const std::string ext_id;
    const std::uint64_t generation;  // the Secure Area's key generation at the open
    const WipedString token;         // the user's bearer token given at the open
    const bool names_encrypted;
    SecureKvStore store;

    std::mutex files_mutex;  // guards `files`
    std::map<std::string, SecureSessionFile> files;
};

// The session rule every operation applies: the open session of `ext_id`, or secure_session (none, or
// another extension's), or secure_locked (the Secure Area was locked or re-keyed since the open: the
// session is taken out of the slot and discarded).
SyncResult<std::shared_ptr<ExtSecureSession>> secure_session_access(core::secure::area::SecureState& state,
                                                                    const std::string& ext_id);
// Takes `session` out of the slot (when it is still there) and discards it.
void secure_session_drop(core::secure::area::SecureState& state, const std::shared_ptr<ExtSecureSession>& session);
// Puts `session` in the slot; the one it held is discarded.
void secure_session_replace(core::secure::area::SecureState& state, std::shared_ptr<ExtSecureSession> session);
// Empties the slot, whoever owns the session.
void secure_session_close(core::secure::area::SecureState& state);

// A new `content_serial`, never given before in this process.
std::uint64_t secure_session_content_serial();

// "vls_" and 32 lower-case hexadecimal digits.
std::string secure_session_new_handle();
// UTC now + 8 h, YYYY-MM-DDTHH:MM:SSZ.
std::string secure_session_expires_at(const Clock& clock);
std::string secure_session_now(const Clock& clock);
// {fileId, name, size, contentType, folderId, version, encrypted, secure, updatedAt, mode, contribution, expiresAt}
nlohmann::ordered_json secure_session_record(const SecureSessionFile& file, const Clock& clock);

// Not blank, at most 255 bytes, no "/" or "\", nothing below U+0020 or in U+007F-U+009F.
bool secure_name_valid(std::string_view name);
std::optional<std::string> secure_name_filter(std::optional<std::string> name);
// The answer's `error` string, else its `message` string, else "HTTP <status>".
std::string secure_http_error_text(long status, std::string_view body);
// "name (çakışma YYYY-MM-DD HH.MM).ext", the extension (up to 12 bytes with its dot) kept last.
std::string secure_conflict_copy_name(std::string_view name, const std::tm& local);

}  // namespace velorn::app::ext::secure_session
