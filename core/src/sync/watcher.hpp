#pragma once
// Folder watching for the sync loop: a recursive watcher reports changed paths from its own thread into
// a channel that only the loop drains. When the kernel's event queue overflows, events were lost: the
// channel then carries an overflow mark and the loop runs a full scan.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::sync {

struct WatchEvent {
    std::vector<std::filesystem::path> paths;  // absolute, in the order the kernel reported them
    bool overflow = false;                      // events were lost
};

// Unbounded: sending never blocks the watcher's thread.
class ChangeChannel {
public:
    void send(std::filesystem::path path);
    void send_overflow();

    struct Drained {
        std::vector<std::filesystem::path> paths;
        bool overflow = false;
    };
    // Everything sent since the last drain, without waiting.
    Drained drain();

private:
    std::mutex m_mutex;
    std::deque<std::filesystem::path> m_paths;
    bool m_overflow = false;
};

// The watcher's event handler: each path of an event goes into the channel in order; a reported
// failure is dropped.
void forward_watch_event(ChangeChannel& channel, const Result<WatchEvent>& event);

using WatchHandler = std::function<void(const Result<WatchEvent>&)>;

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
    // Watches a folder and everything below it (new folders are picked up as they appear), or a single
    // file. Failures are not reported: a path that cannot be watched is found by the full scans.
    virtual void watch(const std::filesystem::path& path) = 0;
    virtual void unwatch(const std::filesystem::path& path) = 0;
};

// The inotify watcher, its reader on the thread "velorn-sync-watch". Destroying it stops and joins the
// thread and ends every watch. The handler runs on that thread.
Result<std::unique_ptr<FolderWatcher>> make_inotify_watcher(WatchHandler handler);

}  // namespace velorn::core::sync
