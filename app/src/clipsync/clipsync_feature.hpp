#pragma once
// The state of clipboard sync, one per process, managed state of the application: the system
// clipboard it writes to, the echo hashes and the ids of applied items.

#include <atomic>
#include <memory>
#include <mutex>

#include "core/src/clipsync/hashes.hpp"
#include "core/src/clipsync/send_now.hpp"
#include "app/src/clipsync/sensitive_wipe.hpp"
#include "core/src/clipsync/watcher.hpp"
#include "core/src/net/http.hpp"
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

    // The start step: the first call starts the watcher, later ones do nothing; nothing while signed
    // out. Any thread.
    void start_watcher(lib::App& app, std::shared_ptr<sync::SyncFeature> sync);
    // Signing out: the watcher stops (waited for), every send or fetch under way ends "cancelled", and
    // a sensitive text still on the clipboard is wiped at once; none starts until `sign_in`, and the
    // watcher only at the next start step after it. The echo hashes go, as at a change of user
    // (`user_changed`). Any thread but the watcher's.
    void sign_out();
    void sign_in();
    void user_changed();
    // What a send or fetch starting now carries; none while signed out (it does not start).
    core::net::CancelToken session() const;

    std::shared_ptr<platform::Clipboard> clipboard;  // shared with the platform's GTK callbacks
    core::clipsync::ClipHashes hashes;
    core::clipsync::SeenIds seen;
    SensitiveWipe wipe;

private:
    mutable std::mutex m_mutex;  // guards the three below
    bool m_signed_out = false;
    core::net::CancelToken m_session = std::make_shared<std::atomic<bool>>(false);  // set at the sign-out
    std::unique_ptr<core::clipsync::ClipWatcher> m_watcher;  // set by the first start after a sign-in
};

// clip_send on the sync state with `session`'s cancel, telling every window of each stored item
// ("clip:sent" with the item as its record writes it). Any thread; blocking.
core::clipsync::ClipSender clip_sender(lib::App& app, std::shared_ptr<sync::SyncFeature> sync,
                                       core::net::CancelToken session);

// Registers the feature with the GTK clipboard (a state registered earlier, as tests do, stays).
void clipsync_setup(lib::App& app);

}  // namespace velorn::app::clipsync
