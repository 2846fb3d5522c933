#include "app/src/clipsync/clipsync_feature.hpp"

#include "app/src/auth_token/signed_out.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/clipsync/item.hpp"
#include "core/src/clipsync/send.hpp"
#include "platform/linux/clipboard/gtk_system_clipboard.hpp"

namespace velorn::app::clipsync {

ClipSyncFeature::~ClipSyncFeature() {
    if (m_watcher) m_watcher->stop();
}

void ClipSyncFeature::start_watcher(lib::App& app, std::shared_ptr<sync::SyncFeature> sync) {
    std::lock_guard lock(m_mutex);
    if (m_signed_out || m_watcher) return;
    core::clipsync::ClipWatcher::Hooks hooks;
    hooks.config = [sync] { return sync->state().with([](const core::sync::SyncRecord& r) { return r.config; }); };
    hooks.send = clip_sender(app, sync, m_session);
    hooks.emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) { app.emit_all(event, payload); };
    m_watcher = std::make_unique<core::clipsync::ClipWatcher>(clipboard, hashes, std::move(hooks));
    m_watcher->start();
}

void ClipSyncFeature::sign_out() {
    std::unique_ptr<core::clipsync::ClipWatcher> watcher;
    {
        std::lock_guard lock(m_mutex);
        m_signed_out = true;
        m_session->store(true);
        watcher = std::move(m_watcher);
    }
    if (watcher) watcher->stop();  // its send under way ends with the session
    wipe.due_now();  // a secret written for the user does not outlast the session on the clipboard
    user_changed();
}

void ClipSyncFeature::user_changed() { hashes.clear(); }

void ClipSyncFeature::sign_in() {
    std::lock_guard lock(m_mutex);
    if (!m_signed_out) return;
    m_signed_out = false;
    m_session = std::make_shared<std::atomic<bool>>(false);
}

core::net::CancelToken ClipSyncFeature::session() const {
    std::lock_guard lock(m_mutex);
    return m_signed_out ? nullptr : m_session;
}

core::clipsync::ClipSender clip_sender(lib::App& app, std::shared_ptr<sync::SyncFeature> sync,
                                       core::net::CancelToken session) {
    return [&app, sync = std::move(sync), session = std::move(session)](
               const std::optional<std::string>& text, const std::optional<core::clipsync::ClipBlob>& blob) {
        return core::clipsync::clip_send(sync->state(), text, blob, session, [&app](const core::clipsync::ClipItem& item) {
            app.emit_all("clip:sent", core::clipsync::clip_item_json(item));
        });
    };
}

void clipsync_setup(lib::App& app) {
    if (app.states().get<ClipSyncFeature>()) return;
    auto feature = std::make_shared<ClipSyncFeature>(std::make_shared<platform::GtkSystemClipboard>(), app.clock());
    // A start after a sign-out begins signed out: this computer's device credentials stay, the user's sync does not.
    if (auth_token::signed_out_at_start(app)) feature->sign_out();
    app.states().manage(std::move(feature));
}

}  // namespace velorn::app::clipsync
