// One look per period: privacy marks first, then text, else (every second look) a picture or files;
// content met before, or put there for another device, is not sent.

#include "core/src/clipsync/watcher.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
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
            m_wake.wait_for(held, m_period, [this] { return m_stopping; });
            if (m_stopping) break;
            held.unlock();
            tick();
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
    std::lock_guard lock(m_mutex);
    m_changed = true;
    ++m_generation;
}

void ClipWatcher::tick() {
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
    if (!clipboard_targets(board)) return;  // no answer: look again next time
    if (clipboard_is_private(board)) {
        settle();
        return;
    }
    if (auto text = clipboard_shareable_text(board)) {
        if (!settle()) return;
        if (!m_hashes.consider(text_fingerprint(*text))) return;
        if (auto skipped = clip_send_check(config, "text", text->size(), std::nullopt)) {
            watcher_skipped(m_hooks, *skipped);
            return;
        }
        if (auto sent = m_hooks.send(*text, std::nullopt); !sent) k_log.warn("pano gönderilemedi: {}", sent.error().text());
        return;
    }
    if (m_ticks % 2 == 1) return;  // pictures and files every second look
    if (auto png = clipboard_target(board, "image/png"); png && !png->empty()) {
        if (!settle()) return;
        if (!m_hashes.consider(text_fingerprint(*png))) return;
        if (auto skipped = clip_send_check(config, "image", png->size(), "pano.png")) {
            k_log.info("pano: görsel atlandı ({} B)", png->size());
            watcher_skipped(m_hooks, *skipped);
            return;
        }
        ClipBlob blob{"image", "image/png", "pano.png", std::vector<std::uint8_t>(png->begin(), png->end())};
        if (auto sent = m_hooks.send(std::nullopt, blob); !sent) k_log.warn("pano gönderilemedi: {}", sent.error().text());
        return;
    }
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
