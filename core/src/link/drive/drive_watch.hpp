#pragma once
// The drive watcher: keeps the drive store's attached list in step with the removable volumes the
// disk service reports. A thread, "link-drive-watch", scans at start, within about half a second
// after the mount table changes, and every 15 seconds in any case.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "platform/include/volumes.hpp"

namespace velorn::core::link::drive {

// The drives a scan offers: removable or USB volumes with a mount point, never the system's own.
// Sizes come from statvfs (0 and 0 when it fails). Blocking.
std::vector<Drive> drives_from_volumes(const std::vector<platform::VolumeFacts>& volumes);

// "vol-" and the volume's serial (lower case, without dashes), else its device name.
std::string drive_id_for(const platform::VolumeFacts& volume);

class DriveWatcher {
public:
    DriveWatcher(std::shared_ptr<platform::Volumes> volumes, std::shared_ptr<DriveStore> store);
    ~DriveWatcher();
    DriveWatcher(const DriveWatcher&) = delete;
    DriveWatcher& operator=(const DriveWatcher&) = delete;

    // One scan handed to the store. A failed scan changes nothing (a passing fault of the disk
    // service must not unshare every drive) and answers false.
    bool round();
    // Starts the thread; eject through the store reaches the volumes from now on.
    Result<> start();
    // Ends the thread and waits for it. Idempotent.
    void stop();

private:
    void loop();

    std::shared_ptr<platform::Volumes> m_volumes;
    std::shared_ptr<DriveStore> m_store;
    int m_wake = -1;  // eventfd: stop
    std::atomic<bool> m_stopping{false};
    std::mutex m_thread_mutex;  // guards m_thread
    NamedThread m_thread;
    std::atomic<bool> m_logged_failure{false};
};

// The process-wide watcher over the process-wide store; later calls while one runs do nothing.
void drive_watch_start(std::shared_ptr<platform::Volumes> volumes);
// Stops the process-wide watcher (the application's exit).
void drive_watch_stop();

}  // namespace velorn::core::link::drive
