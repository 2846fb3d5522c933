#include "app/src/link/clip_files_offer.hpp"

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/clipsync/paste_clipboard_files.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/session/failure_report.hpp"

namespace velorn::app::link {
namespace {

constexpr log::Target k_offer_log{"app_lib::link"};

}  // namespace

void clip_files_offer_run(platform::Clipboard& board, std::int64_t device_id) {
    auto offered = core::clipsync::paste_clipboard_files(board, device_id, false);
    if (offered) return;
    if (offered.error() == "peer_offline") {
        k_offer_log.info("link/files: {} ile bağ yok, teklif yapılmadı", device_id);
        return;
    }
    k_offer_log.warn("link/files: teklif başarısız: {}", offered.error());
    namespace cr = core::link::caps_registry;
    core::link::session::link_report_failure(nullptr, static_cast<std::uint8_t>(cr::CapKey::ClipFilesSource),
                                             core::link::session::cap_unsupported(offered.error()), device_id,
                                             false);
}

void clip_files_offer_start(lib::App& app, std::int64_t device_id) {
    auto feature = app.states().get<clipsync::ClipSyncFeature>();
    if (!feature || !feature->clipboard) return;
    (void)core::ctx::core_spawn_blocking(
        [board = feature->clipboard, device_id] { clip_files_offer_run(*board, device_id); });
}

}  // namespace velorn::app::link
