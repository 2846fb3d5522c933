#include "app/src/link/media/scenes/input.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};

std::mutex g_input_mutex;  // guards g_input_table and g_release_counter
std::map<std::int64_t, SceneInputEntry> g_input_table;
std::uint64_t g_release_counter = 0;

std::mutex g_cache_mutex;  // guards g_cache
struct LocalCache {
    std::optional<std::chrono::steady_clock::time_point> filled;
    std::vector<LocalRect> monitors;
} g_cache;

std::vector<LocalRect> cached_locals() {
    std::lock_guard lock(g_cache_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (g_cache.filled && !g_cache.monitors.empty() && now - *g_cache.filled < std::chrono::seconds(3)) {
        return g_cache.monitors;
    }
    g_cache.monitors.clear();
    for (const auto& m : scenes_local_monitors()) g_cache.monitors.push_back({m.id, double(m.x), double(m.y), double(m.w), double(m.h)});
    g_cache.filled = now;
    return g_cache.monitors;
}

std::vector<RemoteMonitorRec> remote_records(std::int64_t device) {
    std::vector<RemoteMonitorRec> out;
    auto session = view::view_registry_get(device);
    if (!session) return out;
    std::lock_guard lock(session->mutex);
    for (const auto& m : session->state.peer_monitors) out.push_back({m.id, std::nullopt, std::nullopt, m.w, m.h});
    return out;
}

boost::asio::awaitable<void> scene_input_release_timer(std::int64_t device, std::uint64_t token) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, k_scene_release_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::optional<InputEv> send;
    {
        std::lock_guard lock(g_input_mutex);
        auto it = g_input_table.find(device);
        if (it != g_input_table.end()) send = scene_input_release_due(it->second, token);
    }
    if (send) (void)scene_view_forward(device, {*send});
}

std::expected<void, std::string> logged(const std::string& local, std::string error) {
    if (view::view_notice_throttle("scene-input-err", SystemClock::instance())) {
        k_log.info("link sahne girdisi ({}): {}", local, error);
    }
    return std::unexpected(std::move(error));
}

}  // namespace

std::expected<void, std::string> scene_view_forward(std::int64_t device, const std::vector<InputEv>& events) {
    auto session = view::view_registry_get(device);
    if (!session) return std::unexpected("not_viewing");
    auto sent = view::view_forward_input(*session, events);
    if (!sent) return std::unexpected(sent.error().text());
    return {};
}

std::expected<void, std::string> scene_input_batch(lib::App& app, const std::string& window_label,
                                                   const std::vector<InputEv>& events) {
    if (events.size() > view::k_max_input_events) return std::unexpected("too_many");
    const auto local = scenes_window_lookup(window_label);
    if (!local) return std::unexpected("forbidden");
    SceneMapContext ctx;
    {
        auto guard = scenes_lock();
        auto it = guard->windows.find(*local);
        // Only what the active scene shows takes input: a window left assigned when its scene ended
        // (the emergency stop returns to the home scene without clearing windows) forwards nothing.
        const auto& scenes = guard->config.scenes;
        const auto active = std::ranges::find(scenes, guard->active, &Scene::id);
        if (it == guard->windows.end() || !it->second.assign || active == scenes.end() ||
            std::ranges::find(active->screens, *it->second.assign) == active->screens.end()) {
            guard.unlock();
            return logged(*local, "not_viewing");
        }
        ctx.own = *it->second.assign;
        for (const auto& [id, w] : guard->windows) {
            if (w.assign) ctx.assigns.push_back(*w.assign);
        }
    }
    const auto device = ctx.own.device_id;
    ctx.tracks = view::view_monitors(device);
    const bool has_win = std::ranges::any_of(events, [](const InputEv& e) { return std::holds_alternative<view::ev::Win>(e); });
    if (has_win) {
        ctx.locals = cached_locals();
        ctx.remotes = remote_records(device);
    }
    SceneInputOutcome outcome;
    {
        std::lock_guard lock(g_input_mutex);
        auto& entry = g_input_table[device];
        outcome = scene_input_rules(entry, g_release_counter, *local, ctx, events);
    }
    if (outcome.dropped > 0 && view::view_notice_throttle("scene-input-abs", SystemClock::instance())) {
        k_log.info("link sahne girdisi ({}): {}/{} işaretçi olayı düştü — {} görüntüde yok ya da konum eşlenemedi (iz sırası {})",
                   *local, outcome.dropped, events.size(), ctx.own.remote_monitor_id, fmt::join(ctx.tracks, ", "));
    }
    if (outcome.scheduled) core::ctx::spawn_on(app.runtime(), scene_input_release_timer(device, *outcome.scheduled));
    if (!outcome.send.empty()) {
        if (auto sent = scene_view_forward(device, outcome.send); !sent) return logged(*local, sent.error());
    }
    return {};
}

void scene_input_stop(SceneInputScope scope, std::int64_t device) {
    std::lock_guard lock(g_input_mutex);
    if (scope == SceneInputScope::All) {
        g_input_table.clear();
    } else {
        g_input_table.erase(device);
    }
}

std::optional<SceneInputEntry> scene_input_entry(std::int64_t device) {
    std::lock_guard lock(g_input_mutex);
    auto it = g_input_table.find(device);
    if (it == g_input_table.end()) return std::nullopt;
    return it->second;
}

}  // namespace velorn::app::link::media::scenes
