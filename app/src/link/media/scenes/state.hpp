#pragma once
// The process-wide scenes state behind one lock: the configuration, the local monitor ids, the viewer
// windows, the devices the scenes hold and the active scene; its first load; the queries the remote
// view, the link services and the KVM side ask; and the plain helpers over a configuration or a locked
// state that the scene parts share. The lock is held for in-memory work only: no file, window, event
// or await happens under it. Lock order: this lock, then the view table and view locks, then the
// scene input table lock; code holding one of those never takes this one.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/scenes/config.hpp"
#include "app/src/link/media/view/session.hpp"
#include "core/src/kvm/session/screens.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

using SceneTime = std::chrono::steady_clock::time_point;

// The viewer window of one local monitor.
struct SceneWindow {
    std::optional<unsigned long> saved_foreground;  // the X11 window that had the focus
    std::string label;                              // "scene-<n>"
    std::string state;
    std::optional<Assign> assign;
    std::optional<SceneTime> unassigned_since;
    std::shared_ptr<view::FrameSink> frames;  // the page's frames channel, shared with the fan-out
    bool prewarmed = false;                   // opened or kept hidden ahead, unassigned since
    // What the window shows changed, or its page opened a new channel: the next message it gets
    // begins a new stream (scene_window_stream_begin).
    bool stream_start = false;
};

// A device whose link the scenes hold.
struct SceneHold {
    std::string state = "connecting";
    std::optional<SceneTime> release_at;
    bool in_use = true;
    bool task = false;  // a scene device task runs for it
};

struct ScenesState {
    lib::App* app = nullptr;  // the application outlives the state's users
    ScenesConfig config = scenes_config_default();
    std::vector<std::string> monitors;
    std::vector<std::string> registered;
    std::optional<std::filesystem::path> dir;
    std::map<std::string, SceneWindow> windows;
    std::map<std::int64_t, SceneHold> held;
    std::uint32_t active = 1;
    // A scene was applied since the start: the start's return to the Home scene, when it runs late,
    // leaves that scene (and the file's `last`) alone.
    bool applied = false;
    std::uint32_t window_counter = 0;
    bool loaded = false;
};

// The held scenes lock with the state behind it.
class ScenesGuard {
  public:
    ScenesGuard(std::unique_lock<std::mutex> lock, ScenesState& state) : m_lock(std::move(lock)), m_state(&state) {}
    ScenesState* operator->() const { return m_state; }
    ScenesState& operator*() const { return *m_state; }
    void unlock() { m_lock.unlock(); }

  private:
    std::unique_lock<std::mutex> m_lock;
    ScenesState* m_state;
};

// Takes the lock; with an application and before the first load, loads first (the file work runs
// with the lock released and under the load mutex, so two first callers load once).
ScenesGuard scenes_snapshot(lib::App* app);
// Takes the lock without loading.
ScenesGuard scenes_lock();
// Held from a change of the stored configuration until its file is written, so the file is written in
// the order of the changes; taken before the scenes lock, never while holding it.
std::mutex& scenes_file_mutex();
// Writes the configuration as it is now, under the file mutex (a state without a folder writes none).
void scenes_config_persist();

// A fresh state for a newly set-up application (start-up and tests).
void scenes_state_reset();

// Where the local monitors come from: the X display's RandR list unless a test put another source.
using MonitorSource = std::function<std::vector<core::kvm::session::ScreenDto>()>;
void scenes_set_monitor_source(MonitorSource source);
std::vector<core::kvm::session::ScreenDto> scenes_local_monitors();
std::vector<std::string> scenes_local_monitor_ids();

std::uint32_t scenes_active_id();
bool scenes_holds_device(std::int64_t device);
std::vector<std::int64_t> scenes_active_devices();

struct SceneMedia {
    bool audio = true;
    bool mic = false;
};
// The sound and microphone wanted for a view of the device; passed on to the audio and microphone
// controllers after the lock is released.
SceneMedia scenes_media_decide(std::int64_t device);
void scenes_media_for_device(std::int64_t device);

// Helpers over a configuration.
std::vector<Assign> scene_connected_assigns(const ScenesConfig& config, std::uint32_t id,
                                            const std::vector<std::string>& monitors);
using DeviceMonitors = std::map<std::int64_t, std::vector<std::string>>;
DeviceMonitors scene_device_monitors(const ScenesConfig& config, std::uint32_t id,
                                     const std::vector<std::string>& monitors);
std::vector<std::int64_t> scene_devices(const ScenesConfig& config, std::uint32_t id,
                                        const std::vector<std::string>& monitors);

struct SceneSwitchPlan {
    std::vector<Assign> assigns;
    std::vector<std::string> free_monitors;
    std::vector<std::int64_t> release_devices;
    DeviceMonitors device_monitors;
    std::uint32_t target = 0;
    bool changed = false;
};
std::optional<SceneSwitchPlan> scenes_plan_switch(const ScenesConfig& config, std::uint32_t current,
                                                  std::uint32_t target, const std::vector<std::string>& monitors);

// Helpers over the locked state.
std::vector<std::string> scenes_windows_showing(const ScenesState& state, std::int64_t device,
                                                const std::optional<std::string>& remote);
std::optional<std::string> scenes_window_lookup(const std::string& label);

struct SceneWindowPeer {
    std::string local_monitor_id;
    std::string device_name;
    std::string state;
    std::optional<Assign> assign;
    std::optional<std::uint8_t> screen;
};
std::optional<SceneWindowPeer> scenes_peer_info(const ScenesState& state, const std::string& local_monitor_id);
nlohmann::ordered_json scene_win_json(const SceneWindowPeer& peer);

struct SceneRunState {
    std::uint32_t active = 1;
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> suspended;
};
SceneRunState scenes_run_state(const ScenesState& state);
nlohmann::ordered_json scene_state_json(const SceneRunState& run);

// The 1-based position of a remote monitor in a monitor list, 255 from the 255th on.
std::optional<std::uint8_t> scene_track_position(const std::vector<std::string>& tracks, const std::string& remote);

}  // namespace velorn::app::link::media::scenes
