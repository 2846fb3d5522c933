#include "app/src/link/clip_files_offer.hpp"

#include <utility>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/rerun_gate.hpp"
#include "core/src/clipsync/paste_clipboard_files.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/session/failure_report.hpp"

namespace velorn::app::link {
namespace {

constexpr log::Target k_offer_log{"app_lib::link"};

// One offer runs at a time for a clipboard and device, and the requests made while it runs are one
// more run after it, so a peer that asks for hand-overs without end holds one pool thread.
using OfferKey = std::pair<const platform::Clipboard*, std::int64_t>;
KeyedRerunGate<OfferKey>& offer_runs() {
    static auto* runs = new KeyedRerunGate<OfferKey>();  // process-wide, never freed
    return *runs;
}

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
    const auto key = OfferKey{feature->clipboard.get(), device_id};
    if (!offer_runs().begin(key)) return;
    const bool posted = core::ctx::spawn_runtime().blocking().post([board = feature->clipboard, device_id, key] {
        do clip_files_offer_run(*board, device_id);
        while (!offer_runs().end(key));
    });
    if (!posted) (void)offer_runs().end(key, true);
}

}  // namespace velorn::app::link
