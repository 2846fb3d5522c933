#include "app/src/ext/devices/device_perms.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/devices/devices_state.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_perm_log{"app_lib::ext::devices"};
inline constexpr std::chrono::seconds k_location_session_life{60};

using Permission = shell::WebViewHooks::Permission;
using Decision = shell::WebViewHooks::Decision;
using lib::CommandContext;
using lib::CommandResult;

struct Device {
    const char* shell_name;
    const char* device;  // the event's kind
    std::vector<std::pair<const char*, std::optional<std::string_view>>> needs;  // every one is needed
};

Device device_of(Permission kind) {
    switch (kind) {
        case Permission::Camera: return {"Camera", "camera", {{"camera", std::nullopt}}};
        case Permission::Microphone: return {"Microphone", "microphone", {{"microphone", std::nullopt}}};
        case Permission::CameraAndMicrophone:
            return {"CameraAndMicrophone", "camera", {{"camera", std::nullopt}, {"microphone", std::nullopt}}};
        case Permission::ScreenCapture: return {"DisplayCapture", "screen.capture", {{"screen", "capture"}}};
        case Permission::Location: return {"Geolocation", "location.precise", {{"location", "precise"}}};
    }
    return {"Other", "", {}};
}

bool device_ext_running(const InstallEntry& e) { return e.enabled && !e.blocked && !e.error; }

bool holds(const InstallEntry& e, const Device& d) {
    return std::all_of(d.needs.begin(), d.needs.end(), [&](const auto& n) { return ext_has_permission(e, n.first, n.second); });
}

const char* decision_text(Decision d) {
    return d == Decision::Allow ? "Allow" : d == Decision::Deny ? "Deny" : "Default";
}

std::string ids_text(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
    return out + "]";
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

CommandResult perm_rejection(const BridgeError& e) { return fail(lib::json_rejection(e.to_json().dump())); }

CommandResult device_frame_command(CommandContext& ctx, const std::string& ext_id, const std::string& key, bool open) {
    const std::string& label = ctx.window_label();
    if (!ext_window_allowed(label, ext_id)) return fail(Error::message("yalnız ana pencere"));
    auto st = ctx.app().states().get<DevicesState>();
    auto ext = ctx.app().states().get<ExtState>();
    if (!st || !ext) return fail(Error::message("çerçeve anahtarı geçersiz"));
    if (open) {
        bool qualifies = false;
        {
            std::lock_guard lock(ext->mutex);
            auto it = ext->frames.find(key);
            qualifies = it != ext->frames.end() && it->second.ext_id == ext_id && it->second.window == label &&
                        (it->second.presentation == FramePresentation::Page ||
                         it->second.presentation == FramePresentation::Pip);
        }
        if (!qualifies) return fail(Error::message("çerçeve anahtarı geçersiz"));
        std::lock_guard lock(st->device_frames.mutex);
        const auto held = std::count_if(st->device_frames.map.begin(), st->device_frames.map.end(),
                                        [&](const auto& kv) { return kv.second.ext_id == ext_id; });
        if (static_cast<std::size_t>(held) < k_device_frames_per_extension) st->device_frames.map[key] = {label, ext_id};
        return lib::ReplyJson(nullptr);
    }
    std::lock_guard lock(st->device_frames.mutex);
    auto it = st->device_frames.map.find(key);
    if (it != st->device_frames.map.end() && it->second.ext_id == ext_id && it->second.window == label)
        st->device_frames.map.erase(it);
    return lib::ReplyJson(nullptr);
}

CommandResult capture_stop_command(CommandContext& ctx, const std::string& ext_id) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return lib::ReplyJson(nullptr);
    std::vector<std::string> windows;
    if (auto st = ctx.app().states().get<DevicesState>()) {
        std::lock_guard lock(st->device_frames.mutex);
        for (const auto& [key, e] : st->device_frames.map)
            if (e.ext_id == ext_id) windows.push_back(e.window);
    }
    k_perm_log.info("[devices] {}: kullanıcı yakalamayı durdurdu ({})", ext_id, ids_text(sorted_unique(std::move(windows))));
    // Only the windows of its frames: another extension's window would learn what this one captured.
    ext_emit_to_windows(ctx.app(), ext_id, "ext:device-stop", nlohmann::ordered_json{{"extId", ext_id}});
    return lib::ReplyJson(nullptr);
}

CommandResult location_begin_command(CommandContext& ctx, const std::string& ext_id, const std::string& key) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return perm_rejection({"forbidden", "yalnız ana pencere", {}, {}});
    auto ext = ctx.app().states().get<ExtState>();
    auto st = ctx.app().states().get<DevicesState>();
    if (!ext || !st) return perm_rejection({"not_installed", "Uzantı kurulu değil", {}, {}});
    std::string level;
    {
        std::lock_guard lock(ext->mutex);
        auto it = ext->registry.find(ext_id);
        if (it == ext->registry.end()) return perm_rejection({"not_installed", "Uzantı kurulu değil", {}, {}});
        if (!device_ext_running(it->second)) return perm_rejection({"disabled", "Uzantı durduruldu", {}, {}});
        if (ext_has_permission(it->second, "location", "precise")) {
            level = "precise";
        } else if (ext_has_permission(it->second, "location", "approximate")) {
            level = "approximate";
        } else {
            return perm_rejection(permission_required_error("location.approximate"));
        }
        if (auto page = ext_require_visible_page(ext->frames, ext_id, key); !page) return perm_rejection(page.error());
    }
    std::string ticket = random_hex_id();
    {
        std::lock_guard lock(st->location_sessions.mutex);
        auto& list = st->location_sessions.list;
        if (list.size() >= k_location_sessions_max) list.erase(list.begin());
        list.push_back({ticket, ext_id, std::chrono::steady_clock::now() + k_location_session_life});
    }
    return lib::ReplyJson(nlohmann::ordered_json{{"level", level}, {"ticket", ticket}});
}

CommandResult location_end_command(CommandContext& ctx, const std::string& ticket) {
    if (auto st = ctx.app().states().get<DevicesState>()) {
        std::lock_guard lock(st->location_sessions.mutex);
        std::erase_if(st->location_sessions.list, [&](const LocationSession& s) { return s.ticket == ticket; });
    }
    return lib::ReplyJson(nullptr);
}

}  // namespace

Decision devices_on_permission_request(lib::App& app, const std::string& label, Permission kind) {
    if (label != "main" && !label.starts_with("pip-")) return Decision::Default;
    const Device d = device_of(kind);
    auto st = app.states().get<DevicesState>();
    auto ext = app.states().get<ExtState>();
    std::vector<std::string> registered;
    if (st) {
        std::lock_guard lock(st->device_frames.mutex);
        for (const auto& [key, e] : st->device_frames.map)
            if (e.window == label) registered.push_back(e.ext_id);
    }
    registered = sorted_unique(std::move(registered));
    std::vector<std::string> kept;
    // The engine grants the whole web view: every extension shown in the window must hold the device.
    std::vector<std::string> lacking;
    if (ext) {
        std::lock_guard lock(ext->mutex);
        for (const auto& id : registered) {
            auto it = ext->registry.find(id);
            if (it != ext->registry.end() && device_ext_running(it->second) && !it->second.copy_of && holds(it->second, d))
                kept.push_back(id);
        }
        for (const auto& [key, f] : ext->frames) {
            if (f.window != label) continue;
            auto it = ext->registry.find(f.ext_id);
            if (it == ext->registry.end() || !device_ext_running(it->second) || it->second.copy_of || !holds(it->second, d))
                lacking.push_back(f.ext_id);
        }
    }
    lacking = sorted_unique(std::move(lacking));
    bool session = false;
    if (kind == Permission::Location && label == "main" && st) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(st->location_sessions.mutex);
        auto& list = st->location_sessions.list;
        std::erase_if(list, [&](const LocationSession& s) { return s.expiry <= now; });
        // A session serves its own extension: any other extension shown without precise location
        // would read the same position.
        session = std::any_of(list.begin(), list.end(), [&](const LocationSession& s) {
            return std::all_of(lacking.begin(), lacking.end(), [&](const std::string& id) { return id == s.ext_id; });
        });
    }
    Decision decision;
    if (!kept.empty() && lacking.empty()) {
        decision = Decision::Allow;
    } else {
        kept.clear();
        if (kind == Permission::Camera || kind == Permission::Microphone || kind == Permission::CameraAndMicrophone) {
            decision = Decision::Default;
        } else if (kind == Permission::Location && session) {
            decision = Decision::Allow;
        } else {
            decision = Decision::Deny;
        }
    }
    k_perm_log.info("[devices] izin isteği {} ({}) → {} {}", d.shell_name, label, decision_text(decision), ids_text(kept));
    if (decision == Decision::Allow && !kept.empty()) {
        nlohmann::ordered_json event = nlohmann::ordered_json::object();
        event["label"] = label;
        event["kind"] = d.device;
        event["exts"] = kept;
        app.emit_all("ext:device-use", event);
    }
    return decision;
}

void register_device_perm_commands(lib::CommandTable& t) {
    lib::add_sync(t, "ext_device_frame", device_frame_command, lib::arg<std::string>("extId"),
                  lib::arg<std::string>("key"), lib::arg<bool>("open"));
    lib::add_sync(t, "ext_capture_stop", capture_stop_command, lib::arg<std::string>("extId"));
    lib::add_sync(t, "ext_location_begin", location_begin_command, lib::arg<std::string>("extId"),
                  lib::arg<std::string>("key"));
    lib::add_sync(t, "ext_location_end", location_end_command, lib::arg<std::string>("ticket"));
}

}  // namespace velorn::app::ext
