#include "app/src/link/media/scenes/window_state.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/device_task.hpp"
#include "app/src/link/media/scenes/tasks.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};

using Records = std::vector<std::pair<std::string, SceneWindowPeer>>;

// Under the lock: (label, record) of the given local monitors that have a window.
Records scene_window_peers(const ScenesState& state, const std::vector<std::string>& locals) {
    Records out;
    for (const auto& local : locals) {
        auto it = state.windows.find(local);
        if (it == state.windows.end()) continue;
        if (auto peer = scenes_peer_info(state, local)) out.emplace_back(it->second.label, std::move(*peer));
    }
    return out;
}

std::vector<std::string> windows_of_device(const ScenesState& state, std::int64_t device) {
    return scenes_windows_showing(state, device, std::nullopt);
}

void send_records(lib::App& app, const Records& records) {
    for (const auto& [label, peer] : records) {
        app.emit_windows(shell::EventTarget::label(label), k_event_scene_win, scene_win_json(peer));
    }
}

}  // namespace

void scenes_emit_window_state(lib::App& app, std::int64_t device, const std::string& text) {
    Records records;
    {
        auto guard = scenes_lock();
        if (auto it = guard->held.find(device); it != guard->held.end()) it->second.state = text;
        const auto locals = windows_of_device(*guard, device);
        for (const auto& local : locals) guard->windows[local].state = text;
        records = scene_window_peers(*guard, locals);
    }
    send_records(app, records);
}

void scene_live_state(lib::App& app, std::int64_t device, const std::string& remote, std::uint8_t code) {
    std::string from, to;
    if (code == view::k_state_no_picture) {
        from = "live";
        to = "no_video";
    } else if (code == view::k_state_picture) {
        from = "no_video";
        to = "live";
    } else {
        return;
    }
    Records records;
    {
        auto guard = scenes_lock();
        std::vector<std::string> changed;
        for (const auto& local : scenes_windows_showing(*guard, device, remote)) {
            auto& w = guard->windows[local];
            if (w.state != from) continue;
            w.state = to;
            changed.push_back(local);
        }
        records = scene_window_peers(*guard, changed);
    }
    if (records.empty()) return;
    k_log.info("link sahneler: cihaz {} [{}] pencere durumu {} → {}", device, remote, from, to);
    send_records(app, records);
}

view::EventSink scene_view_events(lib::App& app, std::int64_t device) {
    // A view that outlives the application's stop reaches it no more.
    return [&app, device](std::string_view event, const nlohmann::ordered_json& payload) {
        auto pass = scenes_tasks().enter();
        if (pass) scene_view_event(app, device, event, payload);
    };
}

void scene_view_event(lib::App& app, std::int64_t device, std::string_view event, const nlohmann::ordered_json& payload) {
    // The view's own events reach the main window and the viewer windows, not every window.
    app.emit(shell::EventTarget::label("main"), event, payload);
    app.emit_windows(shell::EventTarget::pattern("scene-*"), event, payload);
    if (event != view::k_event_view || !payload.is_object()) return;
    const auto kind_it = payload.find("kind");
    if (kind_it == payload.end() || !kind_it->is_string()) return;
    const auto kind = kind_it->get<std::string>();

    if (kind == "tracks") {
        Records records;
        {
            auto guard = scenes_lock();
            records = scene_window_peers(*guard, windows_of_device(*guard, device));
        }
        send_records(app, records);
        return;
    }
    if (kind == "state" || kind == "input" || kind == "input_status") {
        if (kind == "state") {
            auto monitor = payload.find("monitor");
            auto code = payload.find("code");
            if (monitor != payload.end() && monitor->is_string() && code != payload.end() && code->is_number_integer() &&
                !(code->is_number_integer() && !code->is_number_unsigned() && code->get<std::int64_t>() < 0)) {
                scene_live_state(app, device, monitor->get<std::string>(),
                                 static_cast<std::uint8_t>(code->get<std::uint64_t>()));
            }
        }
        std::vector<std::string> labels;
        {
            auto guard = scenes_lock();
            for (const auto& local : windows_of_device(*guard, device)) labels.push_back(guard->windows[local].label);
        }
        nlohmann::ordered_json forward;
        forward["view"] = payload;
        for (const auto& label : labels) app.emit_windows(shell::EventTarget::label(label), k_event_scene_win, forward);
        return;
    }
    if (kind != "stopped") return;
    std::optional<std::string> reason;
    if (auto r = payload.find("reason"); r != payload.end() && r->is_string()) reason = r->get<std::string>();
    if (reason && reason_is_final(*reason)) {
        view::view_pending_erase(device);
        bool removed = false;
        {
            auto guard = scenes_lock();
            auto it = guard->held.find(device);
            if (it != guard->held.end() && it->second.in_use) {
                guard->held.erase(it);
                removed = true;
            }
        }
        if (removed) {
            k_log.info("link sahneler: cihaz {} kullanıcı tarafından durduruldu → benim ekranlarım", device);
            scenes_spawn_apply(app, 1);
        }
        return;
    }
    bool restart = false, running = false, in_use = false;
    {
        auto guard = scenes_lock();
        auto it = guard->held.find(device);
        in_use = it != guard->held.end() && it->second.in_use;
        restart = reason && in_use && *reason != "scene_active";
        running = it != guard->held.end() && it->second.task;
    }
    view::view_pending_erase(device);
    if (restart && !running) {
        if (reason_is_denied(*reason)) {
            scenes_emit_window_state(app, device, *reason);
            scenes_task_resume_on_wake(app, device);
        } else {
            scenes_task_resume_soon(app, device);
        }
    } else if (!restart && reason && in_use) {
        scenes_emit_window_state(app, device, *reason);
    }
}

}  // namespace velorn::app::link::media::scenes
