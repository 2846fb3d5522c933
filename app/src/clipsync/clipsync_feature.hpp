#pragma once
// The state of clipboard sync, one per process, managed state of the application: the system
// clipboard it writes to, the echo hashes and the ids of applied items.

#include <atomic>
#include <memory>

#include "core/src/clipsync/clip_hashes.hpp"
#include "app/src/clipsync/sensitive_wipe.hpp"
#include "core/src/clipsync/watcher.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::app::lib {
class App;
}
namespace velorn::app::sync {
class SyncFeature;
}

namespace velorn::app::clipsync {

struct ClipSyncFeature {
    ClipSyncFeature(std::shared_ptr<platform::Clipboard> board, const Clock& clock)
        : clipboard(std::move(board)), wipe(clipboard, clock) {}

    ~ClipSyncFeature();

    // The start step: the first call starts the watcher, later ones do nothing. Any thread.
    void start_watcher(lib::App& app, std::shared_ptr<sync::SyncFeature> sync);

    std::shared_ptr<platform::Clipboard> clipboard;  // shared with the platform's GTK callbacks
    core::clipsync::ClipHashes hashes;
    core::clipsync::SeenIds seen;
    SensitiveWipe wipe;

private:
    std::atomic<bool> m_started{false};
    std::unique_ptr<core::clipsync::ClipWatcher> m_watcher;  // set once by the first start
};

// Registers the feature with the GTK clipboard (a state registered earlier, as tests do, stays).
void clipsync_setup(lib::App& app);

}  // namespace velorn::app::clipsync
