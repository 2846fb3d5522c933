#pragma once
// What every sync command works with besides its arguments: the sync state, the folder gate and the
// sync data folder (the application data folder joined with "sync", parent of every user folder).
// The operations of this folder block on the disk and the network: run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/device/folder_gate.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync::device {

struct SyncEnv {
    SyncState& state;
    const FolderGate& gate;
    std::filesystem::path data_dir;
};

// The sync data folder of an application data folder; "sync" when that is unknown.
std::filesystem::path sync_data_dir(const std::filesystem::path& app_data_dir);

// While no folder is bound: binds data_dir/"nouser" with the empty record (nothing is read or written).
void sync_user_key(SyncState& state, const std::filesystem::path& data_dir);

// `api` without its trailing "/" characters.
std::string trim_api(std::string_view api);

// The client exactly from the record: its base, token and device credentials.
Result<SyncClient> record_client(SyncState& state);

// The record's count of sign-outs, read when a command is given a session token.
std::uint64_t sign_out_count(SyncState& state);
// `given` when the command read it, else the count now.
std::uint64_t sign_outs_given(SyncState& state, std::optional<std::uint64_t> given);
// Puts the token into the record unless a sign-out came after `sign_outs` (then the token it wiped
// stays wiped). Under the lock.
void store_session_token(SyncRecord& r, const std::string& token, std::uint64_t sign_outs);

// Stores the session token and the API base (trailing "/" removed) in the record.
void store_credentials(SyncState& state, const std::string& token, std::string_view api);

// The answer's body as JSON, or the decoding error ("error decoding response body: the answer is not
// JSON"; the parser's own text, which quotes the body, is left out).
Result<nlohmann::ordered_json> read_json_answer(const net::HttpResponse& response);

bool is_success(const net::HttpResponse& response);

// Copies the record's configuration and saves it into its folder (call under the lock; a failed
// write is logged, not reported).
void save_config_quietly(const SyncState& state, const SyncRecord& record);

}  // namespace velorn::core::sync::device
