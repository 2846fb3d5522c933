#include "app/src/link/media/scenes/state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app/src/lib/app.hpp"
#include "app/src/link/audio/controller.hpp"
#include "app/src/link/link_data_dir.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/mic/controller.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/kvm/monitors/local_monitors.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/registry.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::scenes {
namespace {

std::mutex g_scenes_mutex;  // guards g_scenes
ScenesState g_scenes;
// One first load at a time; never taken while g_scenes_mutex is held.
std::mutex g_load_mutex;

std::mutex g_source_mutex;  // guards g_source
MonitorSource g_source;

}  // namespace

ScenesGuard scenes_lock() { return ScenesGuard(std::unique_lock(g_scenes_mutex), g_scenes); }

std::mutex& scenes_file_mutex() {
    static std::mutex m;
    return m;
}

void scenes_config_persist() {
    std::lock_guard file(scenes_file_mutex());
    std::optional<std::pair<std::filesystem::path, ScenesConfig>> write;
    {
        auto guard = scenes_lock();
        if (guard->dir) write.emplace(*guard->dir, guard->config);
    }
    // Written after the lock is released: the frame fan-out takes it on every frame.
    if (write) (void)scenes_config_write(write->first, write->second);
}

ScenesGuard scenes_snapshot(lib::App* app) {
    {
        auto guard = scenes_lock();
        if (!app || guard->loaded) return guard;
    }
    std::lock_guard load(g_load_mutex);
    {
        auto guard = scenes_lock();
        if (guard->loaded) return guard;
    }
    const auto dir = link_data_dir(*app);
    auto monitors = scenes_local_monitor_ids();
    const std::optional<std::string> first = monitors.empty() ? std::nullopt : std::optional(monitors.front());
    auto config = dir ? scenes_config_load(*dir, first) : scenes_config_default();
    auto guard = scenes_lock();
    guard->config = std::move(config);
    guard->monitors = std::move(monitors);
    if (dir) guard->dir = *dir;
    guard->app = app;
    guard->loaded = true;
    return guard;
}

void scenes_state_reset() {
    std::lock_guard load(g_load_mutex);
    auto guard = scenes_lock();
    *guard = ScenesState{};
}

void scenes_set_monitor_source(MonitorSource source) {
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(source);
}

std::vector<core::kvm::session::ScreenDto> scenes_local_monitors() {
    MonitorSource source;
    {
        std::lock_guard lock(g_source_mutex);
        source = g_source;
    }
    if (source) return source();
    static const auto screens = platform::screen::linux_screen_system();
    return core::kvm::monitors::kvm_local_monitors(screens.get());
}

std::vector<std::string> scenes_local_monitor_ids() {
    std::vector<std::string> ids;
    for (auto& m : scenes_local_monitors()) ids.push_back(std::move(m.id));
    return ids;
}

std::uint32_t scenes_active_id() { return scenes_lock()->active; }

bool scenes_holds_device(std::int64_t device) { return scenes_lock()->held.contains(device); }

std::vector<std::int64_t> scenes_active_devices() {
    auto guard = scenes_lock();
    if (!guard->loaded) return {};
    return scene_devices(guard->config, guard->active, guard->monitors);
}

SceneMedia scenes_media_decide(std::int64_t device) {
    auto guard = scenes_lock();
    if (!guard->loaded) return {true, false};
    const auto& config = guard->config;
    auto active = std::ranges::find_if(config.scenes, [&](const Scene& s) { return s.id == guard->active; });
    if (active != config.scenes.end() &&
        std::ranges::any_of(active->screens, [&](const Assign& a) { return a.device_id == device; })) {
        return {config.audio, active->mic};
    }
    if (guard->held.contains(device)) return {false, false};
    return {config.audio, config.mic};
}

void scenes_media_for_device(std::int64_t device) {
    const auto media = scenes_media_decide(device);
    if (auto audio = link::audio::audio_ctl_get()) link::audio::audio_on_view_change(*audio, device, media.audio);
    if (auto mic = link::mic::mic_ctl_get()) link::mic::mic_on_view_change(*mic, device, media.mic);
}

std::vector<Assign> scene_connected_assigns(const ScenesConfig& config, std::uint32_t id,
                                            const std::vector<std::string>& monitors) {
    auto scene = std::ranges::find_if(config.scenes, [&](const Scene& s) { return s.id == id; });
    if (scene == config.scenes.end()) return {};
    if (monitors.empty()) return scene->screens;
    std::vector<std::pair<std::size_t, Assign>> found;
    for (const auto& a : scene->screens) {
        auto at = std::ranges::find(monitors, a.local_monitor_id);
        if (at != monitors.end()) found.emplace_back(static_cast<std::size_t>(at - monitors.begin()), a);
    }
    std::ranges::stable_sort(found, {}, &std::pair<std::size_t, Assign>::first);
    std::vector<Assign> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

DeviceMonitors scene_device_monitors(const ScenesConfig& config, std::uint32_t id,
                                     const std::vector<std::string>& monitors) {
    DeviceMonitors out;
    for (const auto& a : scene_connected_assigns(config, id, monitors)) {
        auto& list = out[a.device_id];
        if (std::ranges::find(list, a.remote_monitor_id) == list.end()) list.push_back(a.remote_monitor_id);
    }
    return out;
}

std::vector<std::int64_t> scene_devices(const ScenesConfig& config, std::uint32_t id,
                                        const std::vector<std::string>& monitors) {
    std::vector<std::int64_t> out;
    for (const auto& [device, list] : scene_device_monitors(config, id, monitors)) out.push_back(device);
    return out;
}

std::optional<SceneSwitchPlan> scenes_plan_switch(const ScenesConfig& config, std::uint32_t current,
                                                  std::uint32_t target, const std::vector<std::string>& monitors) {
    if (std::ranges::none_of(config.scenes, [&](const Scene& s) { return s.id == target; })) return std::nullopt;
    SceneSwitchPlan plan;
    plan.assigns = scene_connected_assigns(config, target, monitors);
    plan.device_monitors = scene_device_monitors(config, target, monitors);
    std::set<std::int64_t> released;
    for (const auto& a : scene_connected_assigns(config, current, monitors)) {
        const bool kept = std::ranges::any_of(plan.assigns, [&](const Assign& t) {
            return t.local_monitor_id == a.local_monitor_id;
        });
        if (!kept && std::ranges::find(plan.free_monitors, a.local_monitor_id) == plan.free_monitors.end()) {
            plan.free_monitors.push_back(a.local_monitor_id);
        }
        if (!plan.device_monitors.contains(a.device_id)) released.insert(a.device_id);
    }
    plan.release_devices.assign(released.begin(), released.end());
    plan.target = target;
    plan.changed = target != current;
    return plan;
}

std::vector<std::string> scenes_windows_showing(const ScenesState& state, std::int64_t device,
                                                const std::optional<std::string>& remote) {
    std::vector<std::string> out;
    for (const auto& [local, w] : state.windows) {
        if (!w.assign || w.assign->device_id != device) continue;
        if (remote && w.assign->remote_monitor_id != *remote) continue;
        out.push_back(local);
    }
    std::ranges::sort(out);
    return out;
}

std::optional<std::string> scenes_window_lookup(const std::string& label) {
    auto guard = scenes_lock();
    for (const auto& [local, w] : guard->windows) {
        if (w.label == label) return local;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> scene_track_position(const std::vector<std::string>& tracks, const std::string& remote) {
    auto at = std::ranges::find(tracks, remote);
    if (at == tracks.end()) return std::nullopt;
    return static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(at - tracks.begin() + 1, 255));
}

std::optional<SceneWindowPeer> scenes_peer_info(const ScenesState& state, const std::string& local_monitor_id) {
    auto it = state.windows.find(local_monitor_id);
    if (it == state.windows.end()) return std::nullopt;
    SceneWindowPeer peer;
    peer.local_monitor_id = local_monitor_id;
    peer.state = it->second.state;
    peer.assign = it->second.assign;
    if (!peer.assign) return peer;
    const auto device = peer.assign->device_id;
    // The device's name, which any session of the device knows alike.
    if (auto link = core::link::session::live_session_for_device(*core::link::session::session_registry(), device)) {
        peer.device_name = link->peer().name;
    }
    if (trim_unicode_space(peer.device_name).empty()) peer.device_name = "#" + std::to_string(device);
    peer.screen = scene_track_position(view::view_monitors(device), peer.assign->remote_monitor_id);
    return peer;
}

nlohmann::ordered_json scene_win_json(const SceneWindowPeer& peer) {
    nlohmann::ordered_json j;
    j["localMonitorId"] = peer.local_monitor_id;
    j["assign"] = peer.assign ? scene_assign_json(*peer.assign) : nlohmann::ordered_json(nullptr);
    j["deviceName"] = peer.device_name;
    j["state"] = peer.state;
    j["screen"] = peer.screen ? nlohmann::ordered_json(*peer.screen) : nlohmann::ordered_json(nullptr);
    return j;
}

SceneRunState scenes_run_state(const ScenesState& state) {
    SceneRunState run;
    run.active = state.active;
    for (const auto& [device, hold] : state.held) run.held.push_back(device);
    if (state.loaded) run.suspended = scene_devices(state.config, state.active, state.monitors);
    return run;
}

nlohmann::ordered_json scene_state_json(const SceneRunState& run) {
    nlohmann::ordered_json j;
    j["active"] = run.active;
    j["held"] = run.held;
    j["suspended"] = run.suspended;
    return j;
}

}  // namespace velorn::app::link::media::scenes
