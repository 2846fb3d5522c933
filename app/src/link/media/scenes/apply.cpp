#include "app/src/link/media/scenes/apply.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/link/media/scenes/device_task.hpp"
#include "app/src/link/media/scenes/hotkeys.hpp"
#include "app/src/link/media/scenes/input.hpp"
#include "app/src/link/media/scenes/tasks.hpp"
#include "app/src/link/media/scenes/window_state.hpp"
#include "app/src/link/media/scenes/windows.hpp"
#include "app/src/link/media/scenes/kvm.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};
using boost::asio::awaitable;
namespace cr = core::link::caps_registry;

std::string device_map_text(const DeviceMonitors& map) {
    std::string out = "{";
    for (const auto& [device, list] : map) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("{}: [{}]", device, fmt::join(list, ", "));
    }
    return out + "}";
}

awaitable<void> scene_release_task(lib::App& app, std::int64_t device) {
    co_await scenes_tasks().nap(std::chrono::duration_cast<std::chrono::milliseconds>(k_scene_release_after));
    auto pass = scenes_tasks().enter();
    if (!pass) co_return;
    bool due = false;
    {
        auto guard = scenes_lock();
        auto it = guard->held.find(device);
        const auto now = std::chrono::steady_clock::now();
        due = it != guard->held.end() && it->second.release_at && *it->second.release_at <= now &&
              now - *it->second.release_at >= k_scene_release_due;
    }
    if (!due) co_return;
    scene_release_device(device);
    view_apply_scene_media();
    scenes_emit_state(app);
}

awaitable<void> scenes_apply_task(lib::App& app, std::uint32_t id) {
    auto applied = co_await scene_apply(app, id);
    if (applied) co_return;
    auto pass = scenes_tasks().enter();
    if (!pass) co_return;
    k_log.warn("link sahneler: {} uygulanamadı: {}", id, applied.error());
    nlohmann::ordered_json failure;
    failure["error"] = applied.error();
    failure["scene"] = id;
    app.emit_all(k_event_scenes, failure);
}

// Runs `stretch` on the GTK thread under a pass taken there and waits for it holding none, so a stop
// made on that thread never waits for the apply; false when the stretch did not run (the stop came
// first, or the loop dropped it).
awaitable<bool> scenes_on_gtk(lib::App& app, std::function<void()> stretch) {
    auto done = std::make_shared<core::ctx::Completer<bool>>();
    auto ran = done->pending();
    // The posted work alone holds the completion: dropped unrun, it reports that.
    app.main_thread().post([done = std::move(done), stretch = std::move(stretch)] {
        auto pass = scenes_tasks().enter();
        if (pass) stretch();
        done->set(pass.has_value());
    });
    auto joined = co_await core::ctx::async_join(std::move(ran));
    co_return joined && *joined;
}

// Marks the device released and ends what the scene windows did with it.
void scene_release_begin(std::int64_t device) {
    {
        auto guard = scenes_lock();
        if (auto it = guard->held.find(device); it != guard->held.end()) {
            it->second.in_use = false;
            it->second.release_at = std::chrono::steady_clock::now();
        }
    }
    view_leave_scene(device);
    scene_input_stop(SceneInputScope::Device, device);
}

}  // namespace

awaitable<std::vector<std::string>> scenes_monitor_ids_off_thread() {
    auto joined = co_await core::ctx::async_join(core::ctx::core_spawn_blocking([] { return scenes_local_monitor_ids(); }));
    co_return joined ? std::move(*joined) : std::vector<std::string>{};
}

core::ctx::AsyncMutex& scenes_apply_lock() {
    static core::ctx::AsyncMutex lock;
    return lock;
}

std::optional<std::string> scene_view_blocked_reason() {
    const auto record = cr::caps_local_snapshot();
    auto it = record.features.find(cr::CapKey::ScreenView);
    if (it == record.features.end()) return "not_in_build";
    return std::visit(
        [](const auto& cap) -> std::optional<std::string> {
            using T = std::decay_t<decltype(cap)>;
            if constexpr (std::is_same_v<T, cr::CapSupported>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, cr::CapNeedsPermission> || std::is_same_v<T, cr::CapUnsupported>) {
                return cap.reason.code;
            } else {
                return std::string("disabled_by_user");
            }
        },
        it->second);
}

awaitable<std::expected<void, std::string>> scene_apply(lib::App& app, std::uint32_t id) {
    co_await core::ctx::async_join(scenes_apply_lock().lock());
    core::ctx::AsyncMutexGuard held(scenes_apply_lock());

    auto fresh = co_await scenes_monitor_ids_off_thread();
    // The steps that wait for the GTK thread run there, each under a pass of its own: this task holds
    // none across a call to that thread, so a stop made there does not wait out the call's bound.
    std::optional<SceneSwitchPlan> plan;
    ScenesConfig config;
    bool write = false;
    std::vector<SceneViewerAssigned> assigned;
    std::vector<std::int64_t> reused;
    {
        auto pass = scenes_tasks().enter();
        if (!pass) co_return std::unexpected("stopped");
        std::uint32_t was = 1;
        {
            auto guard = scenes_snapshot(&app);
            if (!fresh.empty()) guard->monitors = std::move(fresh);
            plan = scenes_plan_switch(guard->config, guard->active, id, guard->monitors);
            if (!plan) co_return std::unexpected("unknown_scene");
            config = guard->config;
            was = guard->active;
        }
        if (!plan->device_monitors.empty()) {
            if (auto blocked = scene_view_blocked_reason()) co_return std::unexpected(*blocked);
        }
        k_log.info("link sahneler: {} → {} (değişti: {}, yakalanacak: {})", was, id, plan->changed,
                   device_map_text(plan->device_monitors));
        // `last` is written once the windows are shown: the file is for the next start, the switch is now.
        {
            std::lock_guard file(scenes_file_mutex());
            auto guard = scenes_lock();
            guard->active = id;
            guard->applied = true;
            if (guard->config.last != id) {
                guard->config.last = id;
                write = true;
            }
        }
        for (const auto& local : plan->free_monitors) scene_window_clear(app, local);
        for (const auto device : plan->release_devices) {
            scene_release_begin(device);
            if (config.prewarm) {
                scene_release_later(app, device);
            } else {
                scene_release_device(device);
            }
        }
        // Every window of the scene is in the frame fan-out before its stream begins: a window that
        // shows another stream now is handed the stream's kept key frame at once, or a key frame is
        // asked for, which travels while the windows are placed and shown. A window that keeps its
        // stream needs none.
        for (const auto& a : plan->assigns) assigned.push_back(scene_viewer_assign(a));
        for (const auto& [device, monitors] : plan->device_monitors) {
            if (scene_view_ensure(app, device, monitors)) reused.push_back(device);
        }
        for (std::size_t i = 0; i < plan->assigns.size(); ++i) {
            if (assigned[i].changed) scene_window_stream_open(plan->assigns[i]);
        }
    }
    // Copies: the stretch may outlive this frame when the runtime is dropped first.
    std::vector<std::int64_t> devices;
    for (const auto& [device, monitors] : plan->device_monitors) devices.push_back(device);
    // Named before the co_await: g++ 12 destroys a capturing lambda made inside one twice.
    std::function<void()> show = [&app, assigns = plan->assigns, assigned, devices] {
        for (std::size_t i = 0; i < assigns.size(); ++i) (void)scene_viewer_show(app, assigns[i], assigned[i]);
        for (const auto device : devices) scene_view_fit(app, device);
    };
    if (!co_await scenes_on_gtk(app, std::move(show))) co_return std::unexpected("stopped");
    {
        auto pass = scenes_tasks().enter();
        if (!pass) co_return std::unexpected("stopped");
        {
            auto guard = scenes_lock();
            for (const auto& a : plan->assigns) {
                const auto w = guard->windows.find(a.local_monitor_id);
                const std::string label = w == guard->windows.end() ? "" : w->second.label;
                const auto showing = scenes_windows_showing(*guard, a.device_id, a.remote_monitor_id);
                if (!log::enabled(log::Level::info)) continue;
                const auto track = scene_track_position(view::view_monitors(a.device_id), a.remote_monitor_id);
                const bool prewarmed = std::ranges::find(reused, a.device_id) != reused.end();
                const bool matches = showing.size() == 1 && showing.front() == a.local_monitor_id;
                k_log.info("link sahneler: pencere {} ({}) ← cihaz {} [{}] (ekran {}{}{})", a.local_monitor_id, label,
                           a.device_id, a.remote_monitor_id, track ? fmt::format("Some({})", *track) : "None",
                           prewarmed ? ", ön ısıtmadan" : "",
                           matches ? "" : fmt::format(", UYUMSUZ: iz → [\"{}\"]", fmt::join(showing, "\", \"")));
            }
        }
        view_apply_scene_media();
        scenes_signal_kvm(app);
        scenes_emit_state(app);
    }
    std::function<void()> prewarm = [&app] { scene_windows_prewarm(app); };
    if (!co_await scenes_on_gtk(app, std::move(prewarm))) co_return std::unexpected("stopped");
    // The configuration as it is by now: an edit made meanwhile is kept.
    if (write) {
        (void)co_await core::ctx::async_join(core::ctx::core_spawn_blocking([] {
            scenes_config_persist();
            return true;
        }));
    }
    co_return std::expected<void, std::string>{};
}

void scenes_spawn_apply(lib::App& app, std::uint32_t id) { core::ctx::spawn_on(app.runtime(), scenes_apply_task(app, id)); }

awaitable<void> scenes_startup_task(lib::App& app) {
    (void)co_await core::ctx::async_join(core::ctx::core_spawn_blocking([&app] {
        bool write = false;
        {
            std::lock_guard file(scenes_file_mutex());
            auto guard = scenes_snapshot(&app);
            if (!guard->applied) {
                guard->active = 1;
                if (guard->config.last != 1) {
                    guard->config.last = 1;
                    write = true;
                }
            }
        }
        if (write) scenes_config_persist();
        return true;
    }));
    // Bound on the GTK thread, where the binding waits anyway, under a pass taken there: the task
    // holds none across a call to that thread.
    app.main_thread().post([&app] {
        if (auto pass = scenes_tasks().enter()) scenes_register_hotkeys(app);
    });
}

void scene_release_device(std::int64_t device) {
    {
        auto guard = scenes_lock();
        auto it = guard->held.find(device);
        if (it == guard->held.end() || it->second.in_use) return;
        guard->held.erase(it);
    }
    view::view_pending_erase(device);
    scene_view_stop(device, std::nullopt);
}

void scene_release_later(lib::App& app, std::int64_t device) {
    core::ctx::spawn_on(app.runtime(), scene_release_task(app, device));
}

void scene_view_fit(lib::App& app, std::int64_t device) {
    std::vector<std::string> locals;
    {
        auto guard = scenes_lock();
        for (const auto& a : scene_connected_assigns(guard->config, guard->active, guard->monitors)) {
            if (a.device_id == device) locals.push_back(a.local_monitor_id);
        }
    }
    int w = 0, h = 0;
    for (const auto& local : locals) {
        if (auto m = scene_monitor_lookup(app, local)) {
            w = std::max(w, m->width);
            h = std::max(h, m->height);
        }
    }
    if (w > 0 && h > 0) view::view_set_size(device, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

void scenes_emit_state(lib::App& app) {
    SceneRunState run;
    {
        auto guard = scenes_lock();
        run = scenes_run_state(*guard);
    }
    app.emit_all(k_event_scenes, scene_state_json(run));
}

void scenes_emergency_reset(lib::App& app) {
    std::vector<std::int64_t> devices;
    {
        auto guard = scenes_lock();
        guard->active = 1;
        for (const auto& [device, hold] : guard->held) devices.push_back(device);
        guard->held.clear();
        scene_input_stop(SceneInputScope::All, 0);
    }
    // Nothing from before the stop is shown again.
    for (const auto device : devices) scene_fanout_forget(device);
    // The application only while the scenes run: the chord's stop is a task of its own, which may
    // come after theirs.
    auto pass = scenes_tasks().enter();
    if (!pass) return;
    scenes_emit_state(app);
    scenes_signal_kvm(app);
}

}  // namespace velorn::app::link::media::scenes
