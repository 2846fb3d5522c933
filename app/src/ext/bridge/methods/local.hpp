#pragma once
// Methods answered on this device by the extension parts beside the bridge: `server` on a sync-file
// handle ("handles/vly_…"), and inside a secure session its files ("handles/vls_…") and the storage
// methods.

#include "app/src/ext/bridge/router.hpp"
#include "app/src/ext/sync_files/error.hpp"
#include "app/src/ext/sync_files/ops.hpp"

namespace velorn::app::ext {

// The one conversion of a sync-file or secure-storage failure into the bridge's error.
BridgeError bridge_error_of(sync_files::SyncError e);

// Runs `sync_handle_op` on the blocking pool and answers through `done`.
void ext_sync_handle_method(lib::App& app, sync_files::HandleCall call, BridgeDone done);

// `server` on "handles/vls_…" of a page inside a secure session: read, meta, save and save-as of the
// session's files, on the blocking pool. The path has passed the relative-path check.
void ext_secure_file_method(lib::App& app, const BridgeCall& call, std::string path, BridgeDone done);

// storage.get/set/delete/list in the open secure session (synchronous, in memory).
BridgeOutcome ext_secure_storage_method(lib::App& app, const BridgeCall& call);

}  // namespace velorn::app::ext
