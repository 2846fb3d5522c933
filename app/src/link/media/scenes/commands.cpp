#include "app/src/link/media/scenes/commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/device_task.hpp"
#include "app/src/link/media/scenes/hotkeys.hpp"
#include "app/src/link/media/scenes/input.hpp"
#include "app/src/link/media/scenes/window_state.hpp"
#include "app/src/link/media/scenes/windows.hpp"
#include "app/src/link/media/scenes/kvm.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/frame_channel.hpp"
#include "app/src/link/media/view/control.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/hotkeys/hotkeys.hpp"
#include "core/src/link/caps_registry/reasons.hpp"
#include "platform/include/foreground_window.hpp"

namespace velorn::app::link::media::scenes {
namespace {

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using lib::ReplyJson;

bool scene_label(const std::string& label) { return label.size() >= 6 && label.starts_with(k_scene_label_prefix); }

CommandResult scene_fail(std::string text) { return std::unexpected(Error::message(std::move(text))); }

ReplyJson screen_json(const core::kvm::session::ScreenDto& s) {
    ReplyJson j;
    j["id"] = s.id;
    j["name"] = s.name ? ReplyJson(*s.name) : ReplyJson(nullptr);
    j["x"] = s.x;
    j["y"] = s.y;
    j["w"] = s.w;
    j["h"] = s.h;
    j["scale"] = s.scale && std::isfinite(*s.scale) ? ReplyJson(*s.scale) : ReplyJson(nullptr);
    return j;
}

// The configuration, run state, local monitors and shortcut situation the scenes page shows.
awaitable<CommandResult> scenes_reply(lib::App& app) {
    ScenesConfig config;
    SceneRunState run;
    {
        auto guard = scenes_snapshot(&app);
        config = guard->config;
        run = scenes_run_state(*guard);
    }
    auto local = co_await core::ctx::async_join(core::ctx::core_spawn_blocking([] { return scenes_local_monitors(); }));
    auto kvm = co_await core::ctx::async_join(core::ctx::core_spawn_blocking([&app] { return kvm_controller_query(app); }));
    std::optional<KvmHotkeyInfo> info = kvm ? std::move(*kvm) : std::nullopt;
    ReplyJson reply;
    reply["config"] = scenes_config_json(config);
    reply["state"] = scene_state_json(run);
    auto screens = ReplyJson::array();
    if (local) {
        for (const auto& s : *local) screens.push_back(screen_json(s));
    }
    reply["local"] = std::move(screens);
    reply["order"] = info ? info->order : "";
    reply["numbers"] = kvm_hotkey_binds_json(info ? info->numbers : std::vector<KvmHotkeyEntry>{});
    reply["back"] = info ? info->back : "";
    reply["kvmEnabled"] = info && info->enabled;
    reply["wayland"] = scenes_on_wayland();
    reply["binds"] = core::kvm::hotkeys::shortcut_binds_json(core::kvm::hotkeys::shortcut_binds_current());
    co_return Reply(reply);
}

awaitable<CommandResult> scenes_get_command(CommandContext& ctx) {
    if (!ctx.from_main()) co_return scene_fail("forbidden");
    co_return co_await scenes_reply(ctx.app());
}

// The active scene shown again after a saved change of its definition; devices no longer shown are
// released through the same clean-up as an apply.
awaitable<void> scenes_reapply(lib::App& app, std::uint32_t previous) {
    co_await core::ctx::async_join(scenes_apply_lock().lock());
    core::ctx::AsyncMutexGuard held(scenes_apply_lock());
    std::uint32_t target = 1;
    std::vector<std::string> clear;
    {
        auto guard = scenes_lock();
        if (std::ranges::any_of(guard->config.scenes, [&](const Scene& s) { return s.id == previous; })) target = previous;
        std::vector<std::string> keep;
        for (const auto& a : scene_connected_assigns(guard->config, target, guard->monitors)) keep.push_back(a.local_monitor_id);
        for (const auto& [local, w] : guard->windows) {
            if (w.assign && std::ranges::find(keep, local) == keep.end()) clear.push_back(local);
        }
    }
    for (const auto& local : clear) scene_window_clear(app, local);
    std::vector<std::int64_t> release;
    {
        auto guard = scenes_lock();
        const auto map = scene_device_monitors(guard->config, target, guard->monitors);
        for (const auto& [device, hold] : guard->held) {
            if (!map.contains(device)) release.push_back(device);
        }
    }
    for (const auto device : release) {
        {
            auto guard = scenes_lock();
            if (auto it = guard->held.find(device); it != guard->held.end()) {
                it->second.in_use = false;
                it->second.release_at = std::chrono::steady_clock::now();
            }
        }
        view_leave_scene(device);
        scene_input_stop(SceneInputScope::Device, device);
        scene_release_device(device);
    }
    DeviceMonitors map;
    std::vector<Assign> assigns;
    {
        auto guard = scenes_lock();
        guard->active = target;
        assigns = scene_connected_assigns(guard->config, target, guard->monitors);
        map = scene_device_monitors(guard->config, target, guard->monitors);
    }
    for (const auto& [device, monitors] : map) (void)scene_view_ensure(app, device, monitors);
    for (const auto& a : assigns) scene_viewer_open(app, a);
    scenes_signal_kvm(app);
    scenes_emit_state(app);
}

awaitable<CommandResult> scenes_set_command(CommandContext& ctx, const nlohmann::json& value) {
    if (!ctx.from_main()) co_return scene_fail("forbidden");
    auto read = scenes_config_read(value);
    if (!read) co_return scene_fail("bad_scenes");
    auto& app = ctx.app();
    std::filesystem::path dir;
    std::uint32_t active = 1;
    // From the read of `last` to the stored change: no other change comes between.
    std::unique_lock file(scenes_file_mutex());
    {
        auto guard = scenes_snapshot(&app);
        if (!guard->dir) co_return scene_fail("no_dir");
        dir = *guard->dir;
        read->last = guard->config.last;
        read->super_keys = guard->config.super_keys;
        active = guard->active;
    }
    if (auto valid = scenes_validate(*read); !valid) co_return scene_fail(valid.error());
    if (auto written = scenes_config_write(dir, *read); !written) co_return scene_fail(written.error());
    bool changed = false;
    {
        auto guard = scenes_lock();
        auto find = [&](const ScenesConfig& c) -> const Scene* {
            auto it = std::ranges::find_if(c.scenes, [&](const Scene& s) { return s.id == active; });
            return it == c.scenes.end() ? nullptr : &*it;
        };
        const Scene* before = find(guard->config);
        const Scene* after = find(*read);
        changed = (before == nullptr) != (after == nullptr) || (before && after && !(*before == *after));
        guard->config = *read;
    }
    file.unlock();
    scenes_register_hotkeys(app);
    scenes_signal_kvm(app);
    if (changed) co_await scenes_reapply(app, active);
    // Windows made ahead go to the monitors there are now, not to those seen when the state loaded.
    if (auto fresh = co_await scenes_monitor_ids_off_thread(); !fresh.empty()) scenes_lock()->monitors = std::move(fresh);
    scene_windows_prewarm(app);
    view_apply_scene_media();
    co_return co_await scenes_reply(app);
}

awaitable<CommandResult> scenes_media_set_command(CommandContext& ctx, std::optional<bool> audio, std::optional<bool> mic,
                                                  std::optional<bool> super_keys) {
    if (!ctx.from_main()) co_return scene_fail("forbidden");
    auto& app = ctx.app();
    std::optional<std::filesystem::path> dir;
    ScenesConfig copy;
    std::vector<std::string> labels;
    std::unique_lock file(scenes_file_mutex());
    {
        auto guard = scenes_snapshot(&app);
        if (audio) guard->config.audio = *audio;
        if (mic) guard->config.mic = *mic;
        if (super_keys) guard->config.super_keys = *super_keys;
        dir = guard->dir;
        copy = guard->config;
        for (const auto& [local, w] : guard->windows) labels.push_back(w.label);
    }
    if (!dir) co_return scene_fail("no_dir");
    // Written after the lock is released: the frame fan-out takes it on every frame.
    if (auto written = scenes_config_write(*dir, copy); !written) co_return scene_fail(written.error());
    file.unlock();
    if (super_keys) {
        ReplyJson prefs;
        prefs["prefs"]["superKeys"] = *super_keys;
        for (const auto& label : labels) app.emit_windows(shell::EventTarget::label(label), k_event_scene_win, prefs);
    }
    view_apply_scene_media();
    co_return co_await scenes_reply(app);
}

awaitable<CommandResult> scene_apply_command(CommandContext& ctx, std::uint32_t id) {
    if (!ctx.from_main() && !scene_label(ctx.window_label())) co_return scene_fail("forbidden");
    auto applied = co_await scene_apply(ctx.app(), id);
    if (!applied) co_return scene_fail(applied.error());
    co_return Reply();
}

awaitable<CommandResult> shortcuts_configure_command(CommandContext& ctx) {
    if (!ctx.from_main()) co_return scene_fail("forbidden");
    // Nothing to configure here; on Wayland the desktop's own reason says why there are no shortcuts.
    if (scenes_on_wayland()) {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        const auto cap = core::link::caps_registry::caps_wayland_shortcuts_reason(
            desktop ? std::optional<std::string>(desktop) : std::nullopt);
        if (const auto* u = std::get_if<core::link::caps_registry::CapUnsupported>(&cap)) co_return scene_fail(u->reason.code);
    }
    co_return scene_fail("unsupported");
}

awaitable<CommandResult> scene_attach_command(CommandContext& ctx, std::string frames) {
    const auto& label = ctx.window_label();
    if (!scene_label(label)) co_return scene_fail("forbidden");
    auto sink = view::frame_channel_take(label, frames);
    const auto local = scenes_window_lookup(label);
    if (!local) co_return scene_fail("not_scene");
    if (!sink) co_return scene_fail("bad_frames");
    std::optional<Assign> assign;
    std::optional<SceneWindowPeer> peer;
    {
        auto guard = scenes_lock();
        auto it = guard->windows.find(*local);
        if (it == guard->windows.end()) co_return scene_fail("not_scene");
        it->second.frames = std::make_shared<view::FrameSink>(std::move(*sink));
        it->second.stream_start = it->second.assign.has_value();  // a new channel starts at a key frame
        assign = it->second.assign;
        peer = scenes_peer_info(*guard, *local);
    }
    if (assign) {
        scene_window_stream_open(*assign);
        view::view_replay_pointer_for(assign->device_id);
    }
    std::vector<SceneHotkey> hotkeys;
    bool super_keys = true;
    {
        auto guard = scenes_lock();
        hotkeys = scenes_hotkey_list(guard->config);
        super_keys = guard->config.super_keys;
    }
    auto& app = ctx.app();
    auto kvm = co_await core::ctx::async_join(core::ctx::core_spawn_blocking([&app] { return kvm_controller_query(app); }));
    std::optional<KvmHotkeyInfo> info = kvm ? std::move(*kvm) : std::nullopt;
    ReplyJson reply;
    reply["win"] = peer ? scene_win_json(*peer) : ReplyJson(nullptr);
    auto list = ReplyJson::array();
    for (const auto& h : hotkeys) list.push_back(ReplyJson{{"id", h.id}, {"hotkey", h.hotkey}});
    reply["hotkeys"] = std::move(list);
    reply["wayland"] = false;
    reply["superKeys"] = super_keys;
    reply["back"] = info ? info->back : "";
    auto devices = ReplyJson::object();
    if (info) {
        for (const auto& e : info->numbers) {
            if (e.hotkey) devices[std::to_string(e.device_id)] = *e.hotkey;
        }
    }
    reply["devices"] = std::move(devices);
    co_return Reply(reply);
}

CommandResult scene_focus_command(CommandContext& ctx, bool on) {
    const auto& label = ctx.window_label();
    const auto local = scenes_window_lookup(label);
    if (!local) return scene_fail("forbidden");
    auto& windows = ctx.app().windows();
    if (!windows.has_window(label)) return scene_fail("no_window");
    if (on) {
        if (auto focused = windows.is_focused(label); focused && *focused) return Reply();
        const auto previous = platform::foreground_window_get();
        {
            auto guard = scenes_lock();
            if (auto it = guard->windows.find(*local); it != guard->windows.end()) it->second.saved_foreground = previous;
        }
        (void)windows.focus_window(label);
        return Reply();
    }
    std::optional<unsigned long> saved;
    {
        auto guard = scenes_lock();
        if (auto it = guard->windows.find(*local); it != guard->windows.end()) saved = std::exchange(it->second.saved_foreground, std::nullopt);
    }
    if (saved) {
        if (auto focused = windows.is_focused(label); focused && *focused) (void)platform::foreground_window_restore(*saved);
    }
    return Reply();
}

CommandResult scene_keyframe_command(CommandContext& ctx) {
    const auto local = scenes_window_lookup(ctx.window_label());
    if (!local) return scene_fail("forbidden");
    std::optional<Assign> assign;
    {
        auto guard = scenes_lock();
        if (auto it = guard->windows.find(*local); it != guard->windows.end()) assign = it->second.assign;
    }
    if (assign) view::view_request_keyframe_for(assign->device_id, assign->remote_monitor_id, false);
    return Reply();
}

awaitable<CommandResult> scene_local_command(CommandContext& ctx, std::string action, std::optional<std::uint8_t> n,
                                             std::optional<std::int64_t> device) {
    const auto& label = ctx.window_label();
    const bool main = label == "main";
    if (!main && !scene_label(label)) co_return scene_fail("forbidden");
    auto& app = ctx.app();
    if (action == "back" && !main) {
        auto applied = co_await scene_apply(app, 1);
        if (!applied) co_return scene_fail(applied.error());
        co_return Reply();
    }
    if (action == "emergency" && !main) {
        emergency::link_emergency_stop_all(app, "chord");
        co_return Reply();
    }
    if (action == "order" && n && *n >= 1 && *n <= 9) {
        scene_local_send(app, KvmTarget::Position, 0, *n);
        co_return Reply();
    }
    if (action == "device" && device) {
        scene_local_send(app, KvmTarget::Device, *device, 0);
        co_return Reply();
    }
    co_return scene_fail("bad_action");
}

CommandResult scene_input_command(CommandContext& ctx, const nlohmann::json& value) {
    auto events = view::input_events_from_json(value);
    if (!events) return scene_fail(events.error());
    auto done = scene_input_batch(ctx.app(), ctx.window_label(), *events);
    if (!done) return scene_fail(done.error());
    return Reply();
}

}  // namespace

void register_scenes_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_scenes_get", scenes_get_command);
    lib::add_async(table, "link_scenes_set", scenes_set_command, arg<nlohmann::json>("config"));
    lib::add_async(table, "link_scenes_media_set", scenes_media_set_command, arg<std::optional<bool>>("audio"),
                   arg<std::optional<bool>>("mic"), arg<std::optional<bool>>("superKeys"));
    lib::add_async(table, "link_scene_apply", scene_apply_command, arg<std::uint32_t>("id"));
    lib::add_async(table, "link_scenes_shortcuts_configure", shortcuts_configure_command);
    lib::add_async(table, "link_scene_attach", scene_attach_command, arg<std::string>("frames"));
    lib::add_sync(table, "link_scene_focus", scene_focus_command, arg<bool>("on"));
    lib::add_sync(table, "link_scene_keyframe", scene_keyframe_command);
    lib::add_async(table, "link_scene_local", scene_local_command, arg<std::string>("action"),
                   arg<std::optional<std::uint8_t>>("n"), arg<std::optional<std::int64_t>>("deviceId"));
    lib::add_sync(table, "link_scene_input", scene_input_command, arg<nlohmann::json>("events"));
}

}  // namespace velorn::app::link::media::scenes
