#include "app/src/clipsync/clipsync_feature.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/clipsync/clip_send.hpp"
#include "platform/linux/gtk_system_clipboard.hpp"

namespace velorn::app::clipsync {

ClipSyncFeature::~ClipSyncFeature() {
    if (m_watcher) m_watcher->stop();
}

void ClipSyncFeature::start_watcher(lib::App& app, std::shared_ptr<sync::SyncFeature> sync) {
    if (m_started.exchange(true)) return;
    core::clipsync::ClipWatcher::Hooks hooks;
    hooks.config = [sync] { return sync->state().with([](const core::sync::SyncRecord& r) { return r.config; }); };
    hooks.send = [sync](const std::optional<std::string>& text, const std::optional<core::clipsync::ClipBlob>& blob) {
        return core::clipsync::clip_send(sync->state(), text, blob);
    };
    hooks.emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) { app.emit_all(event, payload); };
    m_watcher = std::make_unique<core::clipsync::ClipWatcher>(clipboard, hashes, std::move(hooks));
    m_watcher->start();
}

void clipsync_setup(lib::App& app) {
    if (app.states().get<ClipSyncFeature>()) return;
    app.states().manage(std::make_shared<ClipSyncFeature>(std::make_shared<platform::GtkSystemClipboard>(), app.clock()));
}

}  // namespace velorn::app::clipsync
