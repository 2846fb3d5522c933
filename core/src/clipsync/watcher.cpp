// One look at once after each owner change, else one per period: privacy marks first, then the files
// of a file list, else text, else (every second periodic look) a picture; content met before, or put
// there for another device, is not sent.

#include "core/src/clipsync/watcher.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <utility>
#include <fstream>
#include <system_error>
#include <future>
#include <iterator>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/clipsync/mime_table.hpp"
#include "core/src/clipsync/privacy_markers.hpp"
#include "core/src/clipsync/send_check.hpp"
#include "core/src/clipsync/send_now.hpp"
#include "core/src/clipsync/settings.hpp"

namespace velorn::core::clipsync {

namespace {

inline constexpr log::Target k_log{"app::clipsync"};

void watcher_skipped(const ClipWatcher::Hooks& hooks, const ClipSkipped& skipped) {
    if (hooks.emit) hooks.emit("clip:skipped", clip_skipped_json(skipped));
}

}  // namespace

ClipWatcher::ClipWatcher(std::shared_ptr<platform::Clipboard> clipboard, ClipHashes& hashes, Hooks hooks,
                         std::chrono::milliseconds period)
    : m_clipboard(std::move(clipboard)), m_hashes(hashes), m_hooks(std::move(hooks)), m_period(period) {
    m_clipboard->on_owner_change([this] { mark_changed(); });
}

ClipWatcher::~ClipWatcher() { stop(); }

void ClipWatcher::start() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() || m_stopping) return;
    auto thread = NamedThread::spawn("velorn-clip-watch", [this] {
        std::unique_lock held(m_mutex);
        while (!m_stopping) {
            // An owner change is looked at at once; the period's look stays for a change never signalled.
            m_wake.wait_for(held, m_period, [this] { return m_stopping || m_wake_now; });
            if (m_stopping) break;
            const bool woken = std::exchange(m_wake_now, false);
            held.unlock();
            look(woken);
            held.lock();
        }
    });
    if (!thread) {
        k_log.warn("pano izleyicisi başlatılamadı: {}", thread.error().text());
        return;
    }
    m_thread = std::move(*thread);
}

void ClipWatcher::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    m_wake.notify_all();
    m_clipboard->on_owner_change({});
    if (m_thread.joinable()) m_thread.join();
}

void ClipWatcher::mark_changed() {
    {
        std::lock_guard lock(m_mutex);
        m_changed = true;
        m_wake_now = true;
        ++m_generation;
    }
    m_wake.notify_all();
}

void ClipWatcher::tick() { look(false); }

void ClipWatcher::look(bool woken) {
    ++m_ticks;
    const sync::SyncConfig config = m_hooks.config();
    if (!config.clip_auto_send) return;
    {
        std::lock_guard lock(m_mutex);
        if (!m_changed) return;
    }
    auto& board = *m_clipboard;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        generation = m_generation;
    }
    // What was read belongs to the content the privacy marks were checked on only while the owner has
    // not changed since: a password copied in between is looked at again, marks first, next time.
    auto settle = [this, generation] {
        std::lock_guard lock(m_mutex);
        if (m_generation != generation) return false;
        m_changed = false;
        return true;
    };
    auto offer = clipboard_offer(board);
    if (!offer) {
        // An owner that did not answer is asked again next time; one whose targets pass the bounds
        // could hide a privacy mark among them, and is left alone.
        if (offer.error().code == "too_large" && settle()) k_log.info("pano: içerik atlandı: {}", offer.error().text());
        return;
    }
    if (offer->is_private) {
        settle();
        return;
    }
    // Pictures and files every second look, but at once after an owner change.
    const bool all_kinds = woken || m_ticks % 2 == 0;
    if (!offer->files) {
        if (auto text = clipboard_shareable_text(board)) {
            if (!settle()) return;
            if (!m_hashes.consider(text_fingerprint(*text))) return;
            if (auto skipped = clip_send_check(config, "text", text->size(), std::nullopt)) {
                watcher_skipped(m_hooks, *skipped);
                return;
            }
            if (auto sent = m_hooks.send(*text, std::nullopt); !sent)
                k_log.warn("pano gönderilemedi: {}", sent.error().text());
            return;
        }
        if (!all_kinds) return;
        auto png = offer->picture ? clipboard_read_png(board) : Result<std::optional<std::string>>(std::nullopt);
        if (!png && png.error().code == "too_large") {
            // Past the largest clip there is: kept back without being read whole.
            if (!settle()) return;
            const auto size =
                platform::clipboard_too_large_size(png.error()).value_or(platform::k_clipboard_max_read_bytes + 1);
            if (auto skipped = clip_send_check(config, "image", size, "pano.png")) {
                k_log.info("pano: görsel atlandı ({} B)", size);
                watcher_skipped(m_hooks, *skipped);
            }
            return;
        }
        if (!png && png.error().code == "timeout") return;  // asked again next time
        if (png && *png && !(*png)->empty()) {
            const std::string& bytes = **png;
            if (!settle()) return;
            if (!m_hashes.consider(text_fingerprint(bytes))) return;
            if (auto skipped = clip_send_check(config, "image", bytes.size(), "pano.png")) {
                k_log.info("pano: görsel atlandı ({} B)", bytes.size());
                watcher_skipped(m_hooks, *skipped);
                return;
            }
            ClipBlob blob{"image", "image/png", "pano.png", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
            if (auto sent = m_hooks.send(std::nullopt, blob); !sent)
                k_log.warn("pano gönderilemedi: {}", sent.error().text());
            return;
        }
        settle();
        return;
    }
    // A file list is its files: the paths its owner offers as text beside it mean nothing elsewhere.
    if (!all_kinds) return;
    const auto files = clipboard_regular_files(board);
    if (!settle()) return;
    std::vector<std::filesystem::path> paths(files.begin(), files.end());
    if (files.empty() || !m_hashes.consider(file_list_fingerprint(paths))) return;
    send_files(config, files);
}

void ClipWatcher::send_files(const sync::SyncConfig& config, const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        const std::filesystem::path path(p);
        const std::string name = clip_file_name(path);
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        const std::uint64_t bytes_size = ec ? 0 : size;
        if (auto skipped = clip_send_check(config, "file", bytes_size, name)) {
            k_log.info("pano: dosya atlandı {} ({} B)", name, bytes_size);
            watcher_skipped(m_hooks, *skipped);
            continue;
        }
        // A file that grew after its size was checked is held to the limit by what is read.
        const std::uint64_t bound = effective_limit_bytes(config.clip_max_mb);
        auto read = clip_read_file(path, bound);
        if (!read && read.error().code == "too_large") {
            if (auto grown = clip_send_check(config, "file", bound + 1, name)) {
                k_log.info("pano: dosya atlandı {} (> {} B)", name, bound);
                watcher_skipped(m_hooks, *grown);
            }
            continue;
        }
        if (!read) {
            k_log.warn("pano: {} okunamadı: {}", name, read.error().text());
            continue;
        }
        auto bytes = std::move(*read);
        ClipBlob blob{"file", mime_for_path(path), name, std::move(bytes)};
        if (auto sent = m_hooks.send(std::nullopt, blob); !sent) k_log.warn("pano gönderilemedi: {}", sent.error().text());
    }
}

}  // namespace velorn::core::clipsync
