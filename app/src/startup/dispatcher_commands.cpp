#include "app/src/startup/dispatcher_commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/src/confirm/broker_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/exit_marker.hpp"
#include "app/src/lib/url.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/pathguard/risky_extensions.hpp"
#include "app/src/self_update/pending_update.hpp"

namespace velorn::app::startup {

using lib::App;
using lib::ArgReader;
using lib::CommandContext;
using lib::CommandResult;
using lib::CommandTable;
using lib::Reply;
using lib::ReplyJson;
using lib::Url;
using lib::arg;
using lib::range_mismatch_text;
using lib::state;
using lib::type_mismatch_text;
using lib::write_exit_marker;

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 23> k_link_capabilities{
    "transport_rtc",    "transport_lan_bulk", "transport_lan_direct", "input_control",  "input_controlled",
    "clip_text",        "clip_files_source",  "clip_files_paste",     "clip_drag_drop", "audio_send",
    "audio_mute_local", "audio_play",         "audio_duck_self",      "screen_send",    "screen_borderless",
    "screen_view",      "mic_send",           "mic_virtual",          "drive_share",    "drive_browse",
    "drive_mount",      "usb_ip_export",      "usb_ip_import"};

struct LinkCapability {
    std::string name;
    static std::expected<LinkCapability, std::string> from_arg(const json& v) {
        if (!v.is_string()) return std::unexpected(type_mismatch_text(v, "a link capability name"));
        if (!is_link_capability(v.get<std::string>())) {
            return std::unexpected(range_mismatch_text(v, "a link capability name"));
        }
        return LinkCapability{v.get<std::string>()};
    }
};

Error forbidden() { return Error::message("forbidden"); }

CommandResult app_open_path(CommandContext& ctx, const std::string& path) {
    auto canonical = pathguard::pathguard_check(ctx.app(), path);
    if (!canonical) return fail(canonical.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*canonical, ec))) {
        return fail(Error::message("bulunamadı"));
    }
    if (pathguard::is_risky_extension(pathguard::clean_extension(canonical->string()))) {
        return fail(Error::message("risky"));
    }
    if (auto opened = ctx.app().opener().open_path(canonical->string()); !opened) {
        return fail(Error::message(opened.error()));
    }
    return Reply();
}

// A web address the person chose in the main window (a link in a terminal's output): opened by the
// system's browser. Only plain http and https addresses with a host: no credentials in them, nothing a
// terminal could hide (controls, spaces), no other scheme a handler might run.
CommandResult app_open_url(CommandContext& ctx, const std::string& url) {
    if (!ctx.from_main()) return fail(forbidden());
    const bool plain = url.size() <= 4096 && std::ranges::none_of(url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
    const auto parsed = plain ? Url::parse(url) : std::nullopt;
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty() ||
        !parsed->user.empty() || parsed->password)
        return fail(Error::message("bad_url"));
    if (auto opened = ctx.app().opener().open_url(url); !opened) return fail(Error::message(opened.error()));
    return Reply();
}

CommandResult android_clip_watch_status(CommandContext&) {
    nlohmann::ordered_json status;
    for (const char* key :
         {"readLogs", "overlay", "active", "restricted", "a11y", "legacy", "legacyDenied", "battery"}) {
        status[key] = false;
    }
    return status;
}

CommandResult link_auto_prompt(CommandContext& ctx, const LinkCapability&) {
    if (!ctx.from_main()) return fail(forbidden());
    // No capability of this platform asks the user by itself: nothing follows from the snapshot.
    return Reply();
}

CommandResult link_view_keyframe(CommandContext& ctx, std::int64_t device_id,
                                 const std::optional<std::string>& monitor) {
    if (!ctx.from_main()) return fail(forbidden());
    if (auto& request = ctx.app().feature_hooks().view_request_keyframe) request(device_id, monitor);
    return Reply();
}

CommandResult link_caps_report_view(CommandContext& ctx, const ViewDecodeReport& report,
                                    const std::shared_ptr<ViewDecodeSlot>& slot) {
    if (!ctx.from_main()) return fail(forbidden());
    if (slot->replace(derive_view_decode_cap(report).dump())) {
        if (auto& publish = ctx.app().feature_hooks().publish_local_caps) publish();
    }
    return Reply();
}

CommandResult security_confirm_pending(CommandContext& ctx,
                                       const std::shared_ptr<confirm::ConfirmBrokerState>& broker) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (ctx.from_main()) {
        auto pending = broker->pending();
        std::stable_sort(pending.begin(), pending.end(),
                         [](const auto& a, const auto& b) { return a.expires_at < b.expires_at; });
        for (const auto& r : pending) list.push_back(confirm::write_confirm_request(r));
    }
    return list;
}

CommandResult self_update_install_now(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    App& app = ctx.app();
    auto slot = app.states().get<self_update::PendingUpdateSlot>();
    auto update = slot ? slot->take() : std::nullopt;
    if (!update) return fail(Error::message("no_pending"));
    if (app.exit_hooks().crash_mark_clean_exit) app.exit_hooks().crash_mark_clean_exit();
    auto installed = slot->install(*update);
    if (installed) {
        write_exit_marker(app.dirs().runtime, app.clock());
        app.control().restart();
        return Reply();
    }
    if (app.exit_hooks().write_crash_session) app.exit_hooks().write_crash_session();
    // Back in the slot, unless a newer update was prepared while this one was being installed.
    (void)slot->put_if_newer(std::move(*update));
    return fail(installed.error());
}

std::optional<std::string> take_bool(const json& v, std::optional<bool>& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) return type_mismatch_text(v, "a boolean or null");
    out = v.get<bool>();
    return std::nullopt;
}

}  // namespace

bool is_link_capability(std::string_view name) {
    return std::find(k_link_capabilities.begin(), k_link_capabilities.end(), name) !=
           k_link_capabilities.end();
}

std::expected<ViewDecodeReport, std::string> ViewDecodeReport::from_arg(const json& value) {
    static constexpr std::array<const char*, 7> k_members{"webCodecs", "codecs", "hardware", "decodeOk",
                                                          "mse",       "engine", "error"};
    std::array<const json*, 7> at{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < k_members.size(); ++i) {
            auto it = value.find(k_members[i]);
            if (it != value.end()) at[i] = &*it;
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size() && i < k_members.size(); ++i) at[i] = &value[i];
    } else {
        return std::unexpected(type_mismatch_text(value, "a view-decoding report"));
    }
    ViewDecodeReport r;
    if (!at[0]) return std::unexpected("missing field webCodecs");
    if (!at[0]->is_boolean()) return std::unexpected("webCodecs: " + type_mismatch_text(*at[0], "a boolean"));
    r.web_codecs = at[0]->get<bool>();
    if (at[1]) {
        auto codecs = ArgReader<std::vector<std::string>>::read(*at[1]);
        if (!codecs) return std::unexpected("codecs: " + codecs.error());
        r.codecs = std::move(*codecs);
    }
    if (at[2]) {
        if (auto e = take_bool(*at[2], r.hardware)) return std::unexpected("hardware: " + *e);
    }
    if (at[3]) {
        if (auto e = take_bool(*at[3], r.decode_ok)) return std::unexpected("decodeOk: " + *e);
    }
    if (at[4]) {
        if (!at[4]->is_boolean()) return std::unexpected("mse: " + type_mismatch_text(*at[4], "a boolean"));
        r.mse = at[4]->get<bool>();
    }
    if (at[5]) {
        if (!at[5]->is_string()) return std::unexpected("engine: " + type_mismatch_text(*at[5], "a string"));
        r.engine = at[5]->get<std::string>();
    }
    if (at[6] && !at[6]->is_null()) {
        if (!at[6]->is_string())
            return std::unexpected("error: " + type_mismatch_text(*at[6], "a string or null"));
        r.error = at[6]->get<std::string>();
    }
    return r;
}

ReplyJson derive_view_decode_cap(const ViewDecodeReport& r) {
    const bool avc1 = std::any_of(r.codecs.begin(), r.codecs.end(), [](const std::string& c) {
        return c.size() >= 4 && c.compare(0, 4, "avc1") == 0;
    });
    const ReplyJson mse = {{"state", "supported"}, {"detail", {{"decoder", "mse"}, {"codecs", "h264"}}}};
    auto unsupported = [&](const char* code, bool with_error) {
        ReplyJson params = {{"engine", r.engine}};
        if (with_error && r.error) {
            // The first 120 characters (Unicode scalar values) of the error.
            std::string cut;
            std::size_t n = 0;
            for (std::size_t i = 0; i < r.error->size(); ++i) {
                const auto c = static_cast<unsigned char>((*r.error)[i]);
                if ((c & 0xC0) != 0x80 && n++ == 120) break;
                cut += static_cast<char>(c);
            }
            params["error"] = cut;
        }
        return ReplyJson{{"state", "unsupported"}, {"reason", {{"code", code}, {"params", params}}}};
    };
    if (!r.web_codecs) return r.mse ? mse : unsupported("webkit_no_webcodecs", false);
    if (!avc1) return r.mse ? mse : unsupported("no_h264_decoder", true);
    if (r.decode_ok != std::optional<bool>(false)) {
        const char* hw = !r.hardware ? "unknown" : *r.hardware ? "yes" : "no";
        return {{"state", "supported"},
                {"detail", {{"decoder", "webcodecs"}, {"codecs", "h264"}, {"hw", hw}}}};
    }
    return r.mse ? mse : unsupported("view_decode_failed", true);
}

bool ViewDecodeSlot::replace(std::string cap) {
    std::lock_guard lock(m_mutex);
    const bool changed = !m_cap || *m_cap != cap;
    m_cap = std::move(cap);
    return changed;
}

std::optional<std::string> ViewDecodeSlot::get() const {
    std::lock_guard lock(m_mutex);
    return m_cap;
}

void register_dispatcher_commands(CommandTable& t) {
    // Canonicalises on the file system and starts a program: kept off the GTK thread.
    add_blocking(t, "app_open_path", app_open_path, arg<std::string>("path"));
    // Starts a program: kept off the GTK thread.
    add_blocking(t, "app_open_url", app_open_url, arg<std::string>("url"));
    add_sync(t, "android_battery_exempt", [](CommandContext&) -> CommandResult { return Reply(); });
    add_sync(t, "android_clip_watch_status", android_clip_watch_status);
    add_sync(t, "link_auto_prompt", link_auto_prompt, arg<LinkCapability>("feature"));
    add_sync(t, "link_view_keyframe", link_view_keyframe, arg<std::int64_t>("deviceId"),
             arg<std::optional<std::string>>("monitor"));
    add_sync(t, "link_caps_report_view", link_caps_report_view, arg<ViewDecodeReport>("report"),
             state<ViewDecodeSlot>("st"));
    add_sync(t, "security_confirm_pending", security_confirm_pending,
             state<confirm::ConfirmBrokerState>("state"));
    // Installing writes a package to the disk and runs its installer.
    add_blocking(t, "self_update_install_now", self_update_install_now);
}

}  // namespace velorn::app::startup
