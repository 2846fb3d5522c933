#pragma once
// The clipboard watcher: while automatic sending is on, looks at the clipboard as soon as its owner
// signals a change (and once a period, for a change never signalled) and sends each new text, picture
// or set of files. The clipboard is read again only after its owner signalled a change, so an
// unchanged large picture is neither fetched nor hashed again.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "core/src/clipsync/item.hpp"
#include "core/src/clipsync/content_blocks.hpp"
#include "core/src/sync/config.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::core::clipsync {

class ClipWatcher {
public:
    struct Hooks {
        // A copy of the sync configuration, taken under its lock.
        std::function<sync::SyncConfig()> config;
        // clip_send; blocking.
        std::function<Result<ClipItem>(const std::optional<std::string>&, const std::optional<ClipBlob>&)> send;
        // Events to every window ("clip:skipped").
        std::function<void(std::string_view, const nlohmann::ordered_json&)> emit;
    };

    // `hashes` is the feature's and outlives the watcher. Listens for owner changes from here on.
    ClipWatcher(std::shared_ptr<platform::Clipboard> clipboard, ClipHashes& hashes, Hooks hooks,
                std::chrono::milliseconds period = std::chrono::seconds(1));
    ~ClipWatcher();
    ClipWatcher(const ClipWatcher&) = delete;
    ClipWatcher& operator=(const ClipWatcher&) = delete;

    // Starts the thread "velorn-clip-watch" (once).
    void start();
    // Ends the thread after its current tick and stops listening; idempotent.
    void stop();

    // One periodic look at the clipboard, on the calling thread (tests call it directly): pictures
    // and files are read on every second one.
    void tick();
    // The clipboard changed since the last look (the owner-change signal): the thread looks at once,
    // at every kind.
    void mark_changed();

private:
    void look(bool woken);
    void send_files(const sync::SyncConfig& config, const std::vector<std::string>& paths);

    std::shared_ptr<platform::Clipboard> m_clipboard;
    ClipHashes& m_hashes;
    Hooks m_hooks;
    std::chrono::milliseconds m_period;
    std::uint32_t m_ticks = 0;  // the watcher's thread only

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_changed = true;  // under m_mutex; the first look always reads
    std::uint64_t m_generation = 0;  // under m_mutex; owner changes seen
    bool m_wake_now = false;  // under m_mutex; an owner change the thread has not looked at yet
    bool m_stopping = false;
    NamedThread m_thread;
};

}  // namespace velorn::core::clipsync
