#pragma once
// What extension pages hold of the desktop: global shortcuts with their owners, wake-lock records and
// the frames that use a camera, microphone, location or screen capture. One per application; each
// table has its own lock and none is held with another or with the extension state's (the wake-lock
// table's tells the screen hold, whose own lock is innermost, what it wants).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/ext/devices/screen_hold.hpp"
#include "platform/include/global_shortcuts.hpp"

namespace velorn::app::ext {

class ExtState;

inline constexpr std::size_t k_shortcuts_per_extension = 20;
inline constexpr std::size_t k_wake_locks_max = 256;

struct ShortcutReg {
    std::string ext_id;
    std::string accelerator;          // normal form
    std::vector<std::string> owners;  // frame keys, "ui" or "bg"; never empty while the entry exists
};

struct WakeLockReg {
    std::string key;
    std::string ext_id;
};

struct DeviceFrameEntry {
    std::string window;
    std::string ext_id;
};

// A short permission for the shell page of `main` to read the position for one extension.
struct LocationSession {
    std::string ticket;
    std::string ext_id;
    std::chrono::steady_clock::time_point expiry;
};

class DevicesState {
  public:
    using FacilityFactory = std::function<std::expected<std::unique_ptr<platform::GlobalShortcuts>, std::string>()>;
    // `screen`: keeps the screen on while any wake-lock record exists; without one nothing does.
    explicit DevicesState(FacilityFactory factory, std::unique_ptr<ScreenHold> screen = nullptr) {
        facility.factory = std::move(factory);
        wake_locks.screen = std::move(screen);
    }

    // The extension state, read by the press handler without the application's state registry.
    std::weak_ptr<ExtState> ext;

    struct Shortcuts {
        std::mutex mutex;
        std::vector<ShortcutReg> list;  // registration order
    } shortcuts;

    struct WakeLocks {
        std::mutex mutex;
        std::vector<WakeLockReg> list;
        std::unique_ptr<ScreenHold> screen;  // wants the screen on exactly while `list` is not empty
    } wake_locks;

    struct DeviceFrames {
        std::mutex mutex;
        std::map<std::string, DeviceFrameEntry> map;  // by frame key
    } device_frames;

    struct LocationSessions {
        std::mutex mutex;
        std::vector<LocationSession> list;  // oldest first, at most 16
    } location_sessions;

    // The desktop's global-shortcut facility, made on first use; a failure is not retried.
    struct Facility {
        enum class Status { NotTried, Installed, Failed };
        std::mutex mutex;
        Status status = Status::NotTried;
        std::shared_ptr<platform::GlobalShortcuts> shortcuts;
        FacilityFactory factory;
    } facility;
};

}  // namespace velorn::app::ext
