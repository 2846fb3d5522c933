#include "app/src/clipsync/clipsync_feature.hpp"

#include "app/src/lib/app.hpp"
#include "platform/linux/gtk_system_clipboard.hpp"

namespace velorn::app::clipsync {

void clipsync_setup(lib::App& app) {
    app.states().manage(std::make_shared<ClipSyncFeature>(std::make_shared<platform::GtkSystemClipboard>()));
}

}  // namespace velorn::app::clipsync
