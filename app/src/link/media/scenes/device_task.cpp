#include "app/src/link/media/scenes/device_task.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/link/droid/state.hpp"
#include "app/src/link/link_data_dir.hpp"
#include "app/src/link/media/scenes/stream_cache.hpp"
#include "app/src/link/media/scenes/tasks.hpp"
#include "app/src/link/media/scenes/window_state.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/start.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/nudge.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/session_registry.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};
using boost::asio::awaitable;
using namespace std::chrono_literals;

core::ctx::WakeSignal& scenes_wake() {
    static core::ctx::WakeSignal signal;
    return signal;
}

awaitable<void> scene_sleep(std::chrono::milliseconds d) { co_await scenes_tasks().nap(d); }

// Ends early at a raise, and at the stop, which raises it too.
awaitable<void> scene_wait_wake(std::chrono::milliseconds limit) {
    // Registered before the look at the flag, so a stop in between still ends the wait.
    auto woken = scenes_wake().wait();
    if (scenes_tasks().stopped()) co_return;
    co_await core::ctx::wait_until(std::move(woken), std::chrono::steady_clock::now() + limit);
}

// Clears the device's task flag on every way out of the task.
struct TaskFlagClear {
    std::int64_t device;
    ~TaskFlagClear() {
        auto guard = scenes_lock();
        if (auto it = guard->held.find(device); it != guard->held.end()) it->second.task = false;
    }
};

std::vector<std::string> wanted_monitors(std::int64_t device, bool& wanted) {
    auto guard = scenes_lock();
    auto map = scene_device_monitors(guard->config, guard->active, guard->monitors);
    auto it = guard->held.find(device);
    auto list = map.contains(device) ? map[device] : std::vector<std::string>{};
    wanted = it != guard->held.end() && it->second.in_use && !list.empty();
    if (!wanted && it != guard->held.end()) it->second.state = "idle";
    return list;
}

awaitable<void> scene_nudge_task(std::int64_t device, std::string reason) {
    namespace cr = core::link::caps_registry;
    auto sent = co_await cr::caps_nudge_request(cr::caps_api_client(), "screen_send", reason, device);
    if (!sent) k_log.info("link sahneler: cihaz {} hatırlatması gönderilemedi: {}", device, sent.error());
}

awaitable<bool> scene_is_companion(std::int64_t device) {
    auto droid = droid::droid_state();
    if (!droid) co_return false;
    co_return co_await droid::droid_is_phone(droid, device);
}

}  // namespace

bool reason_is_final(std::string_view r) {
    for (std::string_view f : {"user", "emergency", "not_allowed", "user_stopped", "peer_stopped", "consent_denied",
                               "android_stopped_on_phone", "android_projection_denied"}) {
        if (r == f) return true;
    }
    return false;
}

bool reason_is_denied(std::string_view r) { return r.size() >= 7 && r.ends_with("_denied") && !reason_is_final(r); }

std::optional<std::string> view_failure_wait_reason(std::string_view r) {
    // A failure text is the code of an unsupported state: passing failures name none.
    if (r.ends_with("_failed") || r.ends_with("_pending") || r.ends_with("_timeout")) return std::nullopt;
    for (std::string_view passing : {"kvm_off", "busy", "error", "rate_limited"}) {
        if (r == passing) return std::nullopt;
    }
    for (std::string_view not_waited : {"not_allowed", "peer_offline", "consent_denied", "consent_timeout",
                                        "transport_too_weak", "server_unreachable", "peer_screen_unsupported"}) {
        if (r == not_waited) return std::nullopt;
    }
    if (reason_is_final(r)) return std::nullopt;
    return std::string(r);
}

std::chrono::milliseconds scene_reconnect_delay(unsigned retries) {
    auto d = 500ms;
    for (unsigned i = 0; i < retries && d < 8s; ++i) d *= 2;
    return std::min<std::chrono::milliseconds>(d, 8s);
}

void scenes_wake_raise() { scenes_wake().wake_all(); }

awaitable<void> scenes_task(lib::App& app, std::int64_t device, bool resumed) {
    {
        auto guard = scenes_lock();
        auto it = guard->held.find(device);
        if (it != guard->held.end() && it->second.task) {
            guard.unlock();
            scenes_wake_raise();
            co_return;
        }
        if (it != guard->held.end()) it->second.task = true;
    }
    TaskFlagClear clear{device};
    bool first = true;
    auto reconnect = 500ms;
    std::optional<std::string> last_wait;
    auto wait_delay = 5000ms;
    // Held between the waits only: a wait gives it back, and the task ends when it gets none after one.
    std::optional<ScenesTasks::Pass> pass;
    for (;;) {
        if (!(pass = scenes_tasks().enter())) co_return;
        bool wanted = false;
        auto monitors = wanted_monitors(device, wanted);
        if (!wanted) co_return;
        if (!last_wait) scenes_emit_window_state(app, device, resumed || !first ? "reconnecting" : "connecting");
        first = false;
        if (view::view_is_active(device) && !view::view_pending_contains(device)) scene_view_stop(device, "scene_active");
        pass.reset();
        if (!co_await scene_is_companion(device)) {
            (void)co_await core::link::connect::link_ensure_session(core::link::connect::link_registry(), device);
        }
        std::string reason;
        bool waited = false;
        auto link = co_await view::view_wait_peer_online(device);
        if (!(pass = scenes_tasks().enter())) co_return;
        if (!link) {
            reason = link.error().text();
            waited = reason.size() >= 8 && reason.starts_with("android_");
        } else {
            view::view_pending_insert(device);
            auto dir = link_data_dir(app);
            pass.reset();
            Result<> ran = std::unexpected(Error{});
            if (dir)
                ran = co_await view::view_session_run(*link, monitors, std::move(*dir), scene_frames_fanout(device),
                                                      scene_view_events(app, device));
            else
                ran = std::unexpected(dir.error());
            if (!(pass = scenes_tasks().enter())) co_return;
            if (ran) {
                view::view_pending_erase(device);
                bool still = false;
                auto now_wanted = wanted_monitors(device, still);
                if (!now_wanted.empty()) view::view_set_monitors(device, now_wanted);
                scenes_emit_window_state(app, device, "live");
                view_apply_scene_media();
                co_return;
            }
            reason = ran.error().text();
            if (auto w = view_failure_wait_reason(reason)) {
                waited = true;
                reason = *w;
            }
        }
        if (waited) {
            if (last_wait != reason) {
                k_log.info("link sahneler: cihaz {} görüntüsü açılamadı: {} → izin/yetenek değişikliği bekleniyor", device,
                           reason);
                scenes_emit_window_state(app, device, reason);
                core::ctx::spawn_on(app.runtime(), scene_nudge_task(device, reason));
                wait_delay = 5000ms;
            } else {
                wait_delay = std::min<std::chrono::milliseconds>(wait_delay * 2, 30s);
            }
            last_wait = reason;
            pass.reset();
            co_await scene_wait_wake(wait_delay);
            continue;
        }
        last_wait.reset();
        k_log.info("link sahneler: cihaz {} görüntüsü açılamadı: {}", device, reason);
        if (reason_is_final(reason)) {
            scenes_emit_window_state(app, device, reason);
            co_return;
        }
        if (reason == "transport_too_weak" || reason == "peer_screen_unsupported") {
            scenes_emit_window_state(app, device, reason);
            co_return;
        }
        scenes_emit_window_state(app, device, "reconnecting");
        pass.reset();
        co_await scene_sleep(reconnect);
        reconnect = std::min<std::chrono::milliseconds>(reconnect * 2, 8s);
    }
}

void scenes_task_spawn(lib::App& app, std::int64_t device, bool resumed) {
    core::ctx::spawn_on(app.runtime(), scenes_task(app, device, resumed));
}

void scenes_task_resume_soon(lib::App& app, std::int64_t device) {
    core::ctx::spawn_on(app.runtime(), [](lib::App& a, std::int64_t d) -> awaitable<void> {
        co_await scene_sleep(300ms);
        if (scenes_tasks().stopped()) co_return;
        co_await scenes_task(a, d, true);
    }(app, device));
}

void scenes_task_resume_on_wake(lib::App& app, std::int64_t device) {
    // Registered now, so a raise from here on is not missed.
    auto woken = scenes_wake().wait();
    core::ctx::spawn_on(app.runtime(), [](lib::App& a, std::int64_t d, core::ctx::Pending<void> w) -> awaitable<void> {
        co_await core::ctx::wait_until(std::move(w), std::chrono::steady_clock::now() + 5s);
        if (scenes_tasks().stopped()) co_return;
        co_await scenes_task(a, d, true);
    }(app, device, std::move(woken)));
}

std::optional<std::string> scene_frame_monitor(const std::vector<std::uint8_t>& m) {
    const auto n = m.size();
    if (n == 0) return std::nullopt;
    std::size_t at = 0, len = 0;
    if (m[0] == 2) {
        if (n == 1) return std::nullopt;
        at = 2;
        len = m[1];
    } else if (m[0] == 1) {
        if (n <= 3) return std::nullopt;
        at = 4;
        len = m[3];
    } else {
        return std::nullopt;
    }
    if (at + len > n) return std::nullopt;
    return std::string(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + len));
}

namespace {

// The fan-out's lock: held around each delivery and each stream start, so that what one window gets
// stays in order. Taken before the scenes lock, never under it.
struct Fanout {
    std::mutex mutex;
    SceneStreamCache cache;  // mutex
};

Fanout& fanout() {
    static Fanout f;
    return f;
}

// The stream-start message and the stream's kept frames (unless `skip_kept`). Under the fan-out lock.
bool stream_begin(const Fanout& f, const view::FrameSink& sink, std::int64_t device, const std::string& monitor,
                  bool skip_kept) {
    sink(scene_stream_start_message(monitor));
    if (skip_kept) return false;
    const auto& kept = f.cache.frames(device, monitor);
    for (const auto& m : kept) sink(m);
    return !kept.empty();
}

}  // namespace

view::FrameSink scene_frames_fanout(std::int64_t device) {
    return [device](std::vector<std::uint8_t> message) {
        const auto remote = scene_frame_monitor(message);
        const auto video = scene_video_info(message);
        struct Target {
            std::shared_ptr<view::FrameSink> sink;
            bool start = false;
            std::string monitor;
        };
        auto& f = fanout();
        std::lock_guard order(f.mutex);
        std::vector<Target> targets;
        {
            auto guard = scenes_lock();
            for (const auto& local : scenes_windows_showing(*guard, device, remote)) {
                auto& w = guard->windows.at(local);
                if (!w.frames || !*w.frames) continue;
                targets.push_back({w.frames, std::exchange(w.stream_start, false), w.assign->remote_monitor_id});
            }
        }
        for (const auto& t : targets) {
            // A key frame of the window's stream begins it by itself.
            if (t.start) stream_begin(f, *t.sink, device, t.monitor, video && video->key && video->monitor == t.monitor);
        }
        if (video) f.cache.note(device, *video, message);
        // The last window takes the message itself; the others get copies.
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (i + 1 == targets.size()) {
                (*targets[i].sink)(std::move(message));
            } else {
                (*targets[i].sink)(message);
            }
        }
    };
}

bool scene_window_stream_begin(const std::string& local_monitor_id) {
    auto& f = fanout();
    std::lock_guard order(f.mutex);
    std::shared_ptr<view::FrameSink> sink;
    Assign assign;
    {
        auto guard = scenes_lock();
        auto it = guard->windows.find(local_monitor_id);
        if (it == guard->windows.end()) return false;
        auto& w = it->second;
        if (!w.stream_start || !w.assign || !w.frames || !*w.frames) return false;
        w.stream_start = false;
        sink = w.frames;
        assign = *w.assign;
    }
    return stream_begin(f, *sink, assign.device_id, assign.remote_monitor_id, false);
}

void scene_window_stream_open(const Assign& assign) {
    if (!scene_window_stream_begin(assign.local_monitor_id)) {
        view::view_request_keyframe_for(assign.device_id, assign.remote_monitor_id, false);
    }
}

void scene_fanout_forget(std::int64_t device) {
    auto& f = fanout();
    std::lock_guard order(f.mutex);
    f.cache.forget(device);
}

bool scene_view_ensure(lib::App& app, std::int64_t device, const std::vector<std::string>& monitors) {
    std::string state;
    {
        auto guard = scenes_lock();
        auto it = guard->held.find(device);
        if (it == guard->held.end()) {
            guard->held.emplace(device, SceneHold{});
            guard.unlock();
            scenes_task_spawn(app, device, false);
            return false;
        }
        it->second.in_use = true;
        it->second.release_at.reset();
        state = it->second.state;
        if (!view::view_is_active(device) && state != "connecting" && state != "reconnecting") {
            guard.unlock();
            scenes_task_spawn(app, device, false);
            return false;
        }
    }
    view::view_set_monitors(device, monitors);
    scenes_emit_window_state(app, device, state);
    return view::view_is_active(device);
}

void scene_view_stop(std::int64_t device, const std::optional<std::string>& reason) {
    if (auto session = view::view_registry_get(device)) view::view_stop(*session, reason);
    scene_fanout_forget(device);
}

void view_leave_scene(std::int64_t device) {
    auto session = view::view_registry_get(device);
    if (!session) return;
    bool inside = false;
    {
        std::lock_guard lock(session->mutex);
        inside = session->state.enter_sent && session->state.input_channel.has_value();
    }
    if (!inside) return;
    (void)view::view_forward_input(*session, {view::ev::ReleaseAll{}, view::ev::Leave{}});
    k_log.info("link view: cihaz {} sahneden çıktı → tuşlar ve işaretçi bırakıldı", device);
}

void view_apply_scene_media() {
    for (const auto device : view::view_list_devices()) scenes_media_for_device(device);
}

}  // namespace velorn::app::link::media::scenes
