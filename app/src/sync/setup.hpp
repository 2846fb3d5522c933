#pragma once
// The sync feature's steps at start-up.

#include "app/src/lib/app.hpp"

namespace velorn::app::sync {

// Creates the feature (the engine's state with its event sink, HTTP client and key store, the folder
// gate, the folder dialogs) and registers it as managed state.
void sync_setup(lib::App& app);

// Off the GTK thread: binds the fallback folder "nouser" unless a user is bound already.
void sync_point_at_folder(lib::App& app);

}  // namespace velorn::app::sync
