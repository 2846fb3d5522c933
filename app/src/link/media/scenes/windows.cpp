#include "app/src/link/media/scenes/windows.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "app/src/ipc_guard/origin.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/link/media/scenes/device_task.hpp"
#include "app/src/link/media/scenes/tasks.hpp"
#include "app/src/link/media/scenes/window_state.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/control.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};
using namespace std::chrono_literals;

// With prewarm on, a connected monitor that a scene of the configuration assigns keeps a window.
bool scene_window_wanted(const ScenesState& state, const std::string& local) {
    if (!state.config.prewarm || std::ranges::find(state.monitors, local) == state.monitors.end()) return false;
    return std::ranges::any_of(state.config.scenes, [&](const Scene& s) {
        return std::ranges::any_of(s.screens, [&](const Assign& a) { return a.local_monitor_id == local; });
    });
}

shell::WindowSpec scene_window_spec(const std::string& label, const std::string& local) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = lib::app_url(scene_view_page(local).substr(1));
    spec.title = "Velorn · sahne · " + local;
    spec.visible = false;
    spec.decorations = false;
    spec.resizable = true;  // sized by the placement to its monitor
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.focus_on_map = false;
    return spec;
}

// Runs `call` on the GTK thread without waiting for it, under a pass of its own taken there: a stop
// made on that thread never waits for this, and a call that runs once the stop began does nothing.
void scene_window_later(lib::App& app, std::function<void(shell::Windows&)> call) {
    app.main_thread().post([&app, call = std::move(call)] {
        if (auto pass = scenes_tasks().enter()) call(app.windows());
    });
}

// Hides a cleared window after 180 ms and destroys it when it is still unassigned 10.82 s later and
// has been for at least 10 s, unless prewarm keeps it (hidden) for a later switch. Ends without
// touching the application once its stop began. Its pass is never held across a call to the GTK
// thread (the calls are posted there): a stop made on that thread would wait out the call's bound.
boost::asio::awaitable<void> scene_window_idle_task(lib::App& app, std::string local, std::string label) {
    co_await scenes_tasks().nap(180ms);
    {
        auto pass = scenes_tasks().enter();
        if (!pass) co_return;
        bool hide = false;
        {
            auto guard = scenes_lock();
            auto it = guard->windows.find(local);
            hide = it != guard->windows.end() && !it->second.assign;
        }
        if (hide) {
            // Looked at again there: a switch may have assigned and shown the window meanwhile. A show
            // that assigns it later runs on that thread after this hide.
            scene_window_later(app, [local, label](shell::Windows& windows) {
                {
                    auto guard = scenes_lock();
                    auto it = guard->windows.find(local);
                    if (it == guard->windows.end() || it->second.assign || it->second.label != label) return;
                }
                if (windows.has_window(label)) (void)windows.hide_window(label);
            });
        }
    }
    co_await scenes_tasks().nap(10820ms);
    auto pass = scenes_tasks().enter();
    if (!pass) co_return;
    std::optional<std::string> destroy;
    {
        auto guard = scenes_lock();
        auto it = guard->windows.find(local);
        const auto now = std::chrono::steady_clock::now();
        if (it != guard->windows.end() && !it->second.assign && it->second.unassigned_since &&
            *it->second.unassigned_since <= now && now - *it->second.unassigned_since >= 10s) {
            if (scene_window_wanted(*guard, local) && it->second.label == label) {
                it->second.prewarmed = true;
            } else {
                destroy = it->second.label;
                guard->windows.erase(it);
            }
        }
    }
    if (destroy) scene_window_later(app, [label = *destroy](shell::Windows& windows) { (void)windows.destroy_window(label); });
}

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::string scene_view_page(const std::string& local_monitor_id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "/scene-view?m=";
    for (const unsigned char c : local_monitor_id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<shell::MonitorInfo> scene_monitor_choose(const core::kvm::session::ScreenDto& local,
                                                       const std::vector<shell::MonitorInfo>& list) {
    if (list.empty()) return std::nullopt;
    if (local.name) {
        const shell::MonitorInfo* named = nullptr;
        int count = 0;
        for (const auto& m : list) {
            if (m.name == local.name) {
                named = &m;
                ++count;
            }
        }
        if (count == 1) return *named;
    }
    for (const auto& m : list) {
        if (m.x == local.x && m.y == local.y && m.width == local.w && m.height == local.h) return m;
    }
    for (const auto& m : list) {
        if (distance(m.x, local.x) <= 2 && distance(m.y, local.y) <= 2) return m;
    }
    if (list.size() == 1) return list.front();
    const shell::MonitorInfo* best = nullptr;
    std::pair<std::int64_t, std::int64_t> best_key{std::numeric_limits<std::int64_t>::max(), 0};
    for (const auto& m : list) {
        const std::pair<std::int64_t, std::int64_t> key{distance(m.x, local.x) + distance(m.y, local.y),
                                                        distance(m.width, local.w) + distance(m.height, local.h)};
        if (!best || key < best_key) {
            best = &m;
            best_key = key;
        }
    }
    return *best;
}

std::optional<shell::MonitorInfo> scene_monitor_lookup(lib::App& app, const std::string& local_monitor_id) {
    for (const auto& m : scenes_local_monitors()) {
        if (m.id != local_monitor_id) continue;
        const auto list = app.windows().monitors();
        auto chosen = scene_monitor_choose(m, list);
        // The toolkit lists only monitors that have an output: a RandR monitor set up without one (a
        // split of one large screen) is placed by its own rectangle.
        const bool listed = std::ranges::any_of(list, [&](const shell::MonitorInfo& s) {
            return s.x == m.x && s.y == m.y && s.width == m.w && s.height == m.h;
        });
        if (!listed && m.w > 0 && m.h > 0) {
            shell::MonitorInfo own;
            own.x = m.x;
            own.y = m.y;
            own.width = m.w;
            own.height = m.h;
            own.scale = chosen ? chosen->scale : 1;
            own.name = m.name;
            return own;
        }
        return chosen;
    }
    return std::nullopt;
}

namespace {

void scene_window_move(lib::App& app, const std::string& label, const shell::MonitorInfo& monitor) {
    (void)app.windows().move_window(label, monitor.x, monitor.y);
    (void)app.windows().resize_window(label, monitor.width, monitor.height);
}

}  // namespace

void scene_window_place(lib::App& app, const std::string& label, const std::string& local_monitor_id) {
    if (const auto monitor = scene_monitor_lookup(app, local_monitor_id)) scene_window_move(app, label, *monitor);
}

SceneViewerAssigned scene_viewer_assign(const Assign& a) {
    SceneViewerAssigned out;
    auto guard = scenes_lock();
    auto hold = guard->held.find(a.device_id);
    const std::string state = hold != guard->held.end() ? hold->second.state : "connecting";
    auto [it, created] = guard->windows.try_emplace(a.local_monitor_id);
    auto& w = it->second;
    if (created) w.label = std::string(k_scene_label_prefix) + std::to_string(guard->window_counter++);
    out.changed = created || !w.assign || *w.assign != a;
    if (out.changed) w.stream_start = true;
    w.assign = a;
    w.state = state;
    w.unassigned_since.reset();
    w.prewarmed = false;
    out.label = w.label;
    out.peer = scenes_peer_info(*guard, a.local_monitor_id);
    return out;
}

bool scene_viewer_show(lib::App& app, const Assign& a, const SceneViewerAssigned& assigned) {
    const auto& label = assigned.label;
    auto& windows = app.windows();
    const bool existed = windows.has_window(label);
    if (!existed) {
        if (auto opened = windows.open_window(scene_window_spec(label, a.local_monitor_id)); !opened) {
            k_log.warn("link sahneler: izleyici penceresi kurulamadı ({}): {}", a.local_monitor_id, opened.error());
            return false;
        }
    } else if (assigned.peer) {
        app.emit_windows(shell::EventTarget::label(label), k_event_scene_win, scene_win_json(*assigned.peer));
    }
    if (!existed || windows.has_window(label)) {
        // One lookup serves both placements: the monitor does not move between them.
        const auto monitor = scene_monitor_lookup(app, a.local_monitor_id);
        if (monitor) scene_window_move(app, label, *monitor);
        (void)windows.show_window(label);
        // A window manager places a window it maps by its own rules: a window that was there already
        // is placed again once shown.
        if (monitor && existed) scene_window_move(app, label, *monitor);
    }
    return true;
}

void scene_viewer_open(lib::App& app, const Assign& a) {
    const auto assigned = scene_viewer_assign(a);
    if (assigned.changed) scene_window_stream_open(a);
    (void)scene_viewer_show(app, a, assigned);
}

void scene_window_clear(lib::App& app, const std::string& local_monitor_id) {
    std::string label;
    std::optional<SceneWindowPeer> peer;
    {
        auto guard = scenes_lock();
        auto it = guard->windows.find(local_monitor_id);
        if (it == guard->windows.end()) return;
        it->second.assign.reset();
        it->second.stream_start = false;
        it->second.unassigned_since = std::chrono::steady_clock::now();
        it->second.prewarmed = false;
        label = it->second.label;
        peer = scenes_peer_info(*guard, local_monitor_id);
    }
    if (!app.windows().has_window(label)) return;
    if (peer) app.emit_windows(shell::EventTarget::label(label), k_event_scene_win, scene_win_json(*peer));
    core::ctx::spawn_on(app.runtime(), scene_window_idle_task(app, local_monitor_id, label));
}

void scene_windows_prewarm(lib::App& app) {
    std::vector<std::pair<std::string, std::string>> open;  // local monitor, label
    std::vector<std::string> unwanted;
    {
        auto guard = scenes_lock();
        for (const auto& [local, w] : guard->windows) {
            if (w.prewarmed && !w.assign && !scene_window_wanted(*guard, local)) unwanted.push_back(local);
        }
        for (const auto& local : guard->monitors) {
            if (!scene_window_wanted(*guard, local) || guard->windows.contains(local)) continue;
            auto& w = guard->windows[local];
            w.label = std::string(k_scene_label_prefix) + std::to_string(guard->window_counter++);
            w.prewarmed = true;
            open.emplace_back(local, w.label);
        }
    }
    for (const auto& local : unwanted) scene_window_clear(app, local);
    auto& windows = app.windows();
    for (const auto& [local, label] : open) {
        if (windows.has_window(label)) continue;
        if (auto opened = windows.open_window(scene_window_spec(label, local)); !opened) {
            k_log.warn("link sahneler: izleyici penceresi kurulamadı ({}): {}", local, opened.error());
            auto guard = scenes_lock();
            if (auto it = guard->windows.find(local); it != guard->windows.end() && it->second.label == label && !it->second.assign) {
                guard->windows.erase(it);
            }
        }
    }
}

void scene_window_destroyed(const std::string& label) {
    auto guard = scenes_lock();
    for (auto it = guard->windows.begin(); it != guard->windows.end(); ++it) {
        if (it->second.label == label) {
            guard->windows.erase(it);
            return;
        }
    }
}

bool scene_window_navigation(const std::string& url) {
    const auto parsed = lib::Url::parse(url);
    return parsed && ipc_guard::origin_matches(*parsed, std::nullopt, ipc_guard::OriginForm::CustomScheme);
}

}  // namespace velorn::app::link::media::scenes
