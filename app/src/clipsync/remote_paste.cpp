#include "app/src/clipsync/remote_paste.hpp"

#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/clipsync/paste_eager.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/session/failure_report.hpp"

namespace velorn::app::clipsync {
namespace {

namespace files = core::link::chan::files;
namespace cr = core::link::caps_registry;

// How long a clipboard write may wait for the window system's thread.
constexpr auto k_paste_clipboard_wait = std::chrono::seconds(10);

Result<> paste_write_clipboard(const std::weak_ptr<ClipSyncFeature>& weak,
                               const std::vector<std::filesystem::path>& paths, std::function<void()> replaced) {
    auto feature = weak.lock();
    if (!feature) return fail("unavailable", "no clipboard");
    return remote_paste_write_clipboard(feature, paths, k_paste_clipboard_wait, std::move(replaced));
}

void paste_clipboard_failed(std::int64_t device_id, const std::string& detail) {
    const cr::Cap failure = cr::CapUnsupported{cr::Reason{"clipboard_write_failed", {{"detail", detail}}}, std::nullopt};
    core::link::session::link_report_failure(nullptr, static_cast<std::uint8_t>(cr::CapKey::ClipFilesPaste), failure,
                                             device_id, false);
}

void paste_run(std::weak_ptr<ClipSyncFeature> weak, files::FileOffer offer, std::filesystem::path folder) {
    core::clipsync::PasteSink sink;
    sink.write_clipboard = [weak](const std::vector<std::filesystem::path>& paths, std::function<void()> replaced) {
        return paste_write_clipboard(weak, paths, std::move(replaced));
    };
    sink.clipboard_failed = paste_clipboard_failed;
    core::clipsync::paste_eager(offer, folder, sink);
}

// The pastes asked for, by device: one worker a device receives them one after another, so a peer
// whose range reads go unanswered holds one pool thread however many offers it makes. An offer waiting
// here is not claimed yet: it still counts among the peer's waiting offers.
struct PasteQueue {
    struct Asked {
        std::uint32_t offer = 0;
        std::filesystem::path folder;
    };
    std::mutex mutex;
    std::map<std::int64_t, std::deque<Asked>> asked;  // a device is here while its worker runs
};

PasteQueue& paste_queue() {
    static auto* queue = new PasteQueue();  // process-wide, never freed
    return *queue;
}

// The device's worker: claims and receives each asked offer in turn, until none is left.
void paste_device_run(const std::weak_ptr<ClipSyncFeature>& weak, std::int64_t device_id) {
    for (;;) {
        PasteQueue::Asked next;
        {
            std::lock_guard lock(paste_queue().mutex);
            auto it = paste_queue().asked.find(device_id);
            if (it == paste_queue().asked.end()) return;
            if (it->second.empty()) {
                paste_queue().asked.erase(it);
                return;
            }
            next = std::move(it->second.front());
            it->second.pop_front();
        }
        // Cancelled or started otherwise meanwhile: nothing to receive.
        auto offer = files::files_claim_receive(device_id, next.offer);
        if (!offer) continue;
        files::files_update_record(device_id, "in", next.offer, [&](files::TransferRecord& r) { r.dest = next.folder.string(); });
        paste_run(weak, std::move(*offer), std::move(next.folder));
    }
}

// Queues the offer for its device's worker, which receives it on the blocking pool (the range reads block).
std::optional<std::string> paste_begin(lib::App& app, std::int64_t device_id, std::uint32_t offer_id) {
    if (!files::files_receiving(device_id, offer_id)) return "files_no_transfer";
    std::weak_ptr<ClipSyncFeature> weak = app.states().get<ClipSyncFeature>();
    {
        std::lock_guard lock(paste_queue().mutex);
        auto [it, fresh] = paste_queue().asked.try_emplace(device_id);
        if (std::ranges::find(it->second, offer_id, &PasteQueue::Asked::offer) == it->second.end())
            it->second.push_back({offer_id, remote_paste_folder(app)});
        if (!fresh) return std::nullopt;
    }
    const bool posted = core::ctx::spawn_runtime().blocking().post([weak, device_id] { paste_device_run(weak, device_id); });
    if (!posted) {
        std::lock_guard lock(paste_queue().mutex);
        paste_queue().asked.erase(device_id);
        return "files_failed";
    }
    return std::nullopt;
}

}  // namespace

Result<> remote_paste_write_clipboard(const std::shared_ptr<ClipSyncFeature>& feature,
                                     const std::vector<std::filesystem::path>& paths,
                                     std::chrono::milliseconds wait, std::function<void()> replaced) {
    if (!feature || !feature->clipboard) return fail("unavailable", "no clipboard");
    std::vector<std::string> list;
    for (const auto& p : paths) list.push_back(p.string());
    // Files that came from another device are not sent back out by the watcher, which looks at the
    // regular files of the list.
    std::vector<std::filesystem::path> regular;
    for (const auto& e : core::clipsync::clip_file_entries(list, list.size())) regular.emplace_back(e.path);
    const auto fingerprint = core::clipsync::file_list_fingerprint(regular);
    const auto before = feature->hashes.note_written(fingerprint);
    // Whichever of the answer and the time-out comes first decides. A write that answers after the
    // time-out may still land: its echo protection stays until then, and only a failed one puts the
    // hashes back.
    struct Pending {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<Result<>> result;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    std::weak_ptr<ClipSyncFeature> weak = feature;
    feature->clipboard->write_files_tied(std::move(list), [pending, weak, before, fingerprint](Result<> r) {
        std::unique_lock lock(pending->mutex);
        if (pending->abandoned) {
            lock.unlock();
            if (!r)
                if (auto f = weak.lock()) f->hashes.restore(before, fingerprint);
            return;
        }
        pending->result = std::move(r);
        pending->answered.notify_all();
    }, std::move(replaced));
    std::unique_lock lock(pending->mutex);
    if (!pending->answered.wait_for(lock, wait, [&] { return pending->result.has_value(); })) {
        pending->abandoned = true;
        return fail("timeout", "clipboard");
    }
    Result<> written = std::move(*pending->result);
    lock.unlock();
    if (!written) feature->hashes.restore(before, fingerprint);
    return written;
}

std::filesystem::path remote_paste_folder(const lib::App& app) {
    const auto& f = app.folders();
    return core::clipsync::paste_download_dir(f.downloads(), f.home(), f.temp_dir());
}

void remote_paste_install(std::weak_ptr<lib::App> app) {
    files::set_deliver([app](const files::FileOffer& offer) {
        auto a = app.lock();
        if (!a) return;
        const auto mode = core::clipsync::paste_mode(std::getenv("VELORN_LINK_PASTE"));
        if (core::clipsync::paste_offer_prepare(offer, mode, remote_paste_folder(*a)))
            (void)paste_begin(*a, offer.device_id, offer.offer_id);
    });
}

std::optional<std::string> remote_paste_start(lib::App& app, std::int64_t device_id,
                                              std::uint32_t offer_id) {
    return paste_begin(app, device_id, offer_id);
}

}  // namespace velorn::app::clipsync
