#pragma once
// Opening a synced file for an extension and the operations on its handle: read, meta, write (with
// the version check and the conflict copy), save-as and rename. Blocking: run on the blocking pool.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/sync_files/error.hpp"
#include "app/src/ext/sync_files/handles.hpp"
#include "app/src/ext/sync_files/requests.hpp"

namespace velorn::app::ext::sync_files {

struct SyncFiles {
    ExtState& ext;
    SyncHandleTable& table;
    SyncNet net;
};

struct OpenArgs {
    std::string ext_id;
    std::int64_t device_id = 0;
    std::string path;
    std::optional<std::int64_t> node_id;
    std::optional<std::int64_t> version_id;
    std::optional<std::string> content_type;
    bool read_only = true;
    std::string mode;
    std::string contribution;
    std::optional<std::string> updated_at;
};

// The `args` object; the error names the member that is missing or of the wrong type.
Result<OpenArgs> open_args_from_json(const nlohmann::json& args);

// {handle, expiresAt, file}. The window must be "main" or the extension's own (`ext_window_allowed`);
// the extension must be installed, enabled and not blocked.
SyncResult<> ext_sync_open(SyncFiles& sf, const std::string& window_label, const OpenArgs& args);
void ext_sync_close(SyncHandleTable& table, const std::string& handle);

// One `server` call of an extension on "handles/vly_…".
struct HandleCall {
    std::string ext_id;
    std::string method;  // upper-case
    std::string path;    // "handles/<id>[/sub][?query]"
    std::optional<std::string> content;
    std::optional<nlohmann::ordered_json> body;
    std::optional<std::string> content_type;
};
SyncResult<> sync_handle_op(SyncFiles& sf, const HandleCall& call);

// PUT on the handle: the version check, the upload under the handle's base version, the conflict copy.
SyncResult<> sync_handle_save(SyncFiles& sf, const std::string& ext_id, const std::string& handle,
                              const std::string& content, std::int64_t if_version,
                              const std::optional<std::string>& content_type);

}  // namespace velorn::app::ext::sync_files
