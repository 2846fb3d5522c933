#include "app/src/ext/sysperm/sysperm_methods.hpp"

#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/bridge/methods/service.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "app/src/ext/sysperm/downloads_save.hpp"
#include "app/src/ext/sysperm/idle_watch.hpp"
#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "app/src/ext/sysperm/system_info.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/net/service_http.hpp"
#include "platform/linux/input/x11_idle_time.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

// The short name a page-only method gives in its "ui_only" message.
std::optional<std::string_view> page_only_label(std::string_view method) {
    if (method == "print") return "print";
    if (method == "vibrate") return "vibrate";
    if (method == "sensors.request") return "sensors";
    if (method == "share.share") return "share";
    if (method == "downloads.save") return "downloads.save";
    return std::nullopt;
}

std::optional<std::int64_t> sysperm_device_id(lib::App& app) {
    auto sync = app.states().get<sync::SyncFeature>();
    if (!sync) return std::nullopt;
    return sync->state().with([](const core::sync::SyncRecord& r) { return r.config.device_id; });
}

void service_method(lib::App& app, const BridgeCall& call, ExtServerCall request, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    request.ext_id = call.ext_id;
    request.background = call.background;
    request.device_id = sysperm_device_id(app);
    lib::App* a = &app;
    ext_server_answer_blocking(call.ext_id, [a, state, r = std::move(request)]() -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", "sunucuya ulaşılamadı: " + client.error().text());
        auto reply = ext_server_call(*state, **client, r, ext_confirm_asker(*a, *state, **client, r.ext_id),
                                     ext_notify_limit_asker(*a, *state, **client, r.ext_id));
        if (!reply) return std::unexpected(std::move(reply.error()));
        return sysperm_service_reply(*reply);
    }, std::move(done));
}

using lib::CommandContext;
using lib::CommandResult;

CommandResult ui_language_command(CommandContext&, const std::string& lang, const std::shared_ptr<SyspermState>& s) {
    ext_ui_language_set(*s, lang);
    return lib::ReplyJson(nullptr);
}

CommandResult idle_release_command(CommandContext& ctx, const std::string& ext_id, const std::optional<std::string>& owner,
                                   const std::shared_ptr<SyspermState>& s) {
    if (ext_window_allowed(ctx.window_label(), ext_id)) idle_watchers_remove(*s, ext_id, owner);
    return lib::ReplyJson(nullptr);
}

}  // namespace

void ext_sysperm_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto state = app.states().get<SyspermState>();
    if (!state) {
        done.set(std::unexpected(bridge_unsupported(call.method, "sistem hizmetleri")));
        return;
    }
    if (auto label = page_only_label(call.method)) {
        if (auto ok = sysperm_ui_only(call.background, *label); !ok) {
            done.set(std::unexpected(std::move(ok.error())));
            return;
        }
    }
    const std::string& m = call.method;
    if (m == "print") {
        done.set(OJson{{"mode", "frame"}});
    } else if (m == "vibrate") {
        done.set(bridge_fail("unsupported", "Titreşim yalnız mobilde"));
    } else if (m == "sensors.request") {
        done.set(bridge_fail("unsupported", "Hareket sensörleri yalnız mobilde"));
    } else if (m == "share.share") {
        done.set(sysperm_share_request(call.args));
    } else if (m == "system.info") {
        lib::App* a = &app;
        bridge_answer_blocking([a, state]() -> BridgeOutcome { return sysperm_system_info(*a, *state); }, std::move(done));
    } else if (m == "downloads.save") {
        lib::App* a = &app;
        bridge_answer_blocking([a, state, entry, args = call.args]() { return downloads_save(*a, *state, entry, args); },
                               std::move(done));
    } else if (m == "idle.watch") {
        lib::App* a = &app;
        bridge_answer_blocking(
            [a, state, entry, args = call.args, bg = call.background]() { return idle_watch(*a, *state, entry, args, bg); },
            std::move(done));
    } else if (m == "idle.unwatch") {
        idle_watchers_remove(*state, entry.id, call_owner(call.args, call.background));
        done.set(nullptr);
    } else if (m == "profile.get") {
        service_method(app, call, ExtServerCall{.method = "GET", .path = "profile"}, std::move(done));
    } else if (m == "assistant.ask") {
        auto body = assistant_ask_body(call.args);
        if (!body) {
            done.set(std::unexpected(std::move(body.error())));
            return;
        }
        ExtServerCall request{.method = "POST", .path = "assistant/ask"};
        request.body.kind = ExtServerBody::Kind::Json;
        request.body.json = std::move(*body);
        service_method(app, call, std::move(request), std::move(done));
    } else {
        done.set(bridge_fail("unknown_method", "bilinmeyen yöntem: " + m));
    }
}

void sysperm_setup(lib::App& app) {
    auto state = std::make_shared<SyspermState>(std::make_shared<platform::X11IdleTime>());
    app.states().manage(state);
    // The state a test registered first is the one that stays.
    if (auto kept = app.states().get<SyspermState>()) kept->ext = app.states().get<ExtState>();
}

void register_sysperm_commands(lib::CommandTable& t) {
    const auto st = lib::state<SyspermState>("sysperm");
    lib::add_sync(t, "ext_ui_language", ui_language_command, lib::arg<std::string>("lang"), st);
    lib::add_sync(t, "ext_idle_release", idle_release_command, lib::arg<std::string>("extId"),
                  lib::arg<std::optional<std::string>>("owner"), st);
}

}  // namespace velorn::app::ext
