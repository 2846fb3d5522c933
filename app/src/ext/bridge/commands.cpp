#include "app/src/ext/bridge/commands.hpp"
#include "app/src/auth_token/user_change.hpp"

#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/bridge/navguard.hpp"
#include "app/src/ext/bridge/pip_windows.hpp"
#include "app/src/ext/devices/shortcuts.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/ext/runtime/confirm.hpp"
#include "app/src/ext/runtime/host_request.hpp"
#include "app/src/ext/runtime/notify_limit.hpp"
#include "app/src/ext/runtime/open_request.hpp"
#include "app/src/kvm/remote_input.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/programs/login/login_flow.hpp"
#include "app/src/secure/area/user_keys.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::ext {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<ExtState>;

CommandResult rejection(const BridgeError& e) {
    return fail(lib::json_rejection(e.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

// The extension id, method and arguments come from the frame; `owner`, `gesture`, `confirmed` and
// `secure` are the shell page's own.
boost::asio::awaitable<CommandResult> call_command(CommandContext& ctx, std::string ext_id, std::string method,
                                                   nlohmann::ordered_json args, std::optional<bool> secure,
                                                   std::optional<std::string> owner, std::optional<bool> gesture,
                                                   std::optional<bool> confirmed) {
    const PageCallFacts facts{ctx.window_label(), std::move(owner), gesture.value_or(false),
                              confirmed.value_or(false), secure.value_or(false)};
    auto pending = ext_call_run(ctx.app(), facts, std::move(ext_id), std::move(method), std::move(args));
    auto joined = co_await core::ctx::async_join(std::move(pending));
    if (!joined) co_return rejection(BridgeError{"error", joined.error().what, {}, {}});
    if (!*joined) co_return rejection(joined->error());
    co_return lib::ReplyJson(std::move(**joined));
}

CommandResult frame_key_command(CommandContext& ctx, const std::string& ext_id,
                                const std::optional<std::string>& presentation, const State& s) {
    const std::string& label = ctx.window_label();
    if (!ext_window_allowed(label, ext_id)) return fail(Error::message("yalnız ana pencere"));
    if (!navguard_window_armed(label))
        return fail(Error::message("gezinme koruması bu pencerede kurulamadı; uzantı arayüzü kapalı"));
    auto entry = ext_find_install(*s, ext_id);
    if (!entry || entry->copy_of) return fail(Error::message("uzantı yok"));
    const FramePresentation shown = label == "main" ? ext_frame_presentation(presentation) : FramePresentation::Pip;
    std::string key = ext_frame_new_key();
    ext_frame_insert(*s, ext_id, label, shown, key);
    return lib::ReplyJson(std::move(key));
}

CommandResult frame_ready_command(CommandContext& ctx, const std::string& ext_id, const std::string& key,
                                  const std::string& tok, const State& s) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return lib::ReplyJson(false);
    std::lock_guard lock(s->mutex);
    auto it = s->frames.find(key);
    if (it == s->frames.end() || it->second.ext_id != ext_id) return lib::ReplyJson(false);
    if (tok.empty() || !it->second.token || *it->second.token != tok) return lib::ReplyJson(false);
    it->second.token.reset();
    it->second.announced = true;
    return lib::ReplyJson(true);
}

CommandResult frame_visible_command(CommandContext& ctx, const std::string& ext_id, const std::string& key,
                                    bool visible, const State& s) {
    std::unique_lock lock(s->mutex);
    auto it = s->frames.find(key);
    if (it == s->frames.end() || it->second.ext_id != ext_id || it->second.window != ctx.window_label())
        return lib::ReplyJson(false);
    it->second.visible = visible;
    if (!visible) {
        // A hidden frame gives up its shortcuts and its wake lock.
        lock.unlock();
        shortcuts_release_owner(ctx.app(), ext_id, key);
    }
    return lib::ReplyJson(true);
}

// A developer copy leaves the registry (its file and local state stay); its background stops.
CommandResult dev_unload_command(CommandContext& ctx, const std::string& id, const State& s) {
    if (!ext_remove_dev_install(*s, id)) return lib::ReplyJson(nullptr);
    ext_bg_reconcile(ctx.app());
    ctx.app().emit_all("ext:changed", nullptr);
    return lib::ReplyJson(nullptr);
}

// After the extensions' session changed its user (what else was the previous user's ends where the
// change was first reported, auth_token/user_change.hpp).
void ext_user_changed(lib::App& app) {
    // Programs' sign-ins that wait for the user's answer were asked as the previous user.
    programs::login::login_end_all(app);
    // The previous user's hub connections, rooms and servers go with their tokens.
    realtime_close_all(app);
    app.emit_all("ext:changed", nullptr);
    // The previous user's backgrounds stop.
    ext_bg_reconcile(app);
}

CommandResult session_command(CommandContext& ctx, const std::string& token, const std::string& api,
                              const std::optional<std::int64_t>& user_id, const State& s) {
    std::string base = api;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The session token and the extensions' tokens go to the service's own https hosts only.
    if (!base.empty() && !core::sync::is_service_host(base + "/"))
        return fail(Error::message("sunucu adresi geçersiz"));
    ExtSessionKeys keys;
    keys.token.assign(token);
    keys.api_base = base;
    std::optional<std::int64_t> previous;
    const bool switched = ext_switch_user(*s, user_id, &keys, &previous);
    // Another user than the last one reported here or by the sync engine: the previous one's jobs,
    // grants and unlocked keys end.
    (void)auth_token::user_reported(ctx.app(), user_id);
    if (switched) ext_user_changed(ctx.app());
    return lib::ReplyJson(nullptr);
}

// While a peer's input is injected here, a click may be the peer's: an approval is refused (its
// question stays open), a refusal is taken.
CommandResult approval_held() { return fail(Error::message("remote_input")); }

// The user's answer to the notification limit question: a number, or null to stop asking.
CommandResult notify_limit_answer_command(CommandContext&, const std::string& ext_id,
                                          const std::optional<std::int64_t>& value,
                                          const std::optional<std::uint64_t>& ask_id, const State& s) {
    if (value && kvm::kvm_input_injected_here()) return approval_held();
    (void)ext_notify_limit_answer(*s, ext_id, value, ask_id);
    return lib::ReplyJson(nullptr);
}

CommandResult open_answer_command(CommandContext&, const std::string& ext_id, bool allow,
                                  const std::optional<bool>& remember, const std::optional<std::uint64_t>& ask_id,
                                  const State& s) {
    if (allow && kvm::kvm_input_injected_here()) return approval_held();
    (void)ext_open_answer(*s, ext_id, allow, remember.value_or(false), ask_id);
    return lib::ReplyJson(nullptr);
}

CommandResult host_answer_command(CommandContext&, const std::string& ext_id, bool allow,
                                  const std::optional<std::uint64_t>& ask_id, const State& s) {
    if (allow && kvm::kvm_input_injected_here()) return approval_held();
    (void)ext_host_answer(*s, ext_id, allow, ask_id);
    return lib::ReplyJson(nullptr);
}

boost::asio::awaitable<CommandResult> host_revoke_command(CommandContext& ctx, std::string ext_id,
                                                          std::string host, const State& s) {
    return lib::run_blocking(
        [&app = ctx.app(), s, ext_id = std::move(ext_id), host = std::move(host)]() -> CommandResult {
            auto client = core::net::service_http_client();
            if (!client) return rejection(BridgeError{"network", client.error().text(), {}, {}});
            if (auto saved = ext_host_revoke(app, *s, **client, ext_id, host); !saved)
                return rejection(saved.error());
            return lib::ReplyJson(nullptr);
        });
}

CommandResult browser_domains_command(CommandContext& ctx, const std::string& ext_id, const State& s) {
    if (ctx.window_label() != "main") return fail(Error::message("forbidden"));
    return lib::ReplyJson(ext_browser_domains(*s, ext_id));
}

// Without a domain every remembered host of the extension goes.
CommandResult browser_forget_command(CommandContext& ctx, const std::string& ext_id,
                                     const std::optional<std::string>& domain, const State& s) {
    if (ctx.window_label() != "main") return fail(Error::message("forbidden"));
    if (auto forgot = ext_browser_forget(*s, ext_id, domain); !forgot) return fail(std::move(forgot.error()));
    return lib::ReplyJson(nullptr);
}

// Closes the extension's hub connection; only the main window and the extension's own window may.
CommandResult realtime_close_command(CommandContext& ctx, const std::string& ext_id) {
    if (ext_window_allowed(ctx.window_label(), ext_id)) realtime_conn_close(ctx.app(), ext_id);
    return lib::ReplyJson(nullptr);
}

// The user's answer to a service confirmation: a mode, or none (null) for a refusal.
boost::asio::awaitable<CommandResult> confirm_answer_command(CommandContext&, std::string id,
                                                             std::optional<std::string> mode,
                                                             std::optional<std::string> ext_id,
                                                             std::optional<std::uint64_t> ask_id, const State& s) {
    return lib::run_blocking([s, id = std::move(id), mode = std::move(mode), ext_id = std::move(ext_id),
                              ask_id]() -> CommandResult {
        auto client = core::net::service_http_client();
        if (!client) return fail(Error::message(client.error().text()));
        if (auto refused = ext_confirm_answer(*s, **client, id, mode, ext_id, ask_id))
            return fail(Error::message(*refused));
        return lib::ReplyJson(nullptr);
    });
}

}  // namespace

void ext_sign_out(lib::App& app) {
    // Unlocked keys go even when no extension session had a user: the sign-out ends them all.
    secure::area::forget_user_keys(app);
    auto s = app.states().get<ExtState>();
    if (!s) return;
    const ExtSessionKeys none{};
    if (ext_switch_user(*s, std::nullopt, &none)) ext_user_changed(app);
}

void register_ext_bridge_commands(lib::CommandTable& t) {
    const auto st = lib::state<ExtState>("ext");
    lib::add_async(t, "ext_call", call_command, lib::arg<std::string>("extId"), lib::arg<std::string>("method"),
                   lib::arg<nlohmann::ordered_json>("args"), lib::arg<std::optional<bool>>("secure"),
                   lib::arg<std::optional<std::string>>("owner"), lib::arg<std::optional<bool>>("gesture"),
                   lib::arg<std::optional<bool>>("confirmed"));
    lib::add_sync(t, "ext_frame_key", frame_key_command, lib::arg<std::string>("extId"),
                  lib::arg<std::optional<std::string>>("presentation"), st);
    lib::add_sync(t, "ext_frame_ready", frame_ready_command, lib::arg<std::string>("extId"),
                  lib::arg<std::string>("key"), lib::arg<std::string>("tok"), st);
    lib::add_sync(t, "ext_frame_visible", frame_visible_command, lib::arg<std::string>("extId"),
                  lib::arg<std::string>("key"), lib::arg<bool>("visible"), st);
    lib::add_sync(t, "ext_notify_limit_answer", notify_limit_answer_command, lib::arg<std::string>("extId"),
                  lib::arg<std::optional<std::int64_t>>("value"), lib::arg<std::optional<std::uint64_t>>("askId"), st);
    lib::add_sync(t, "ext_open_answer", open_answer_command, lib::arg<std::string>("extId"),
                  lib::arg<bool>("allow"), lib::arg<std::optional<bool>>("remember"),
                  lib::arg<std::optional<std::uint64_t>>("askId"), st);
    lib::add_sync(t, "ext_host_answer", host_answer_command, lib::arg<std::string>("extId"), lib::arg<bool>("allow"),
                  lib::arg<std::optional<std::uint64_t>>("askId"), st);
    lib::add_async(t, "ext_host_revoke", host_revoke_command, lib::arg<std::string>("extId"),
                   lib::arg<std::string>("host"), st);
    lib::add_sync(t, "ext_browser_domains", browser_domains_command, lib::arg<std::string>("id"), st);
    lib::add_sync(t, "ext_browser_forget", browser_forget_command, lib::arg<std::string>("id"),
                  lib::arg<std::optional<std::string>>("domain"), st);
    lib::add_sync(t, "ext_dev_unload", dev_unload_command, lib::arg<std::string>("id"), st);
    register_ext_pip_commands(t);
    lib::add_sync(t, "ext_realtime_close", realtime_close_command, lib::arg<std::string>("extId"));
    lib::add_async(t, "ext_confirm_answer", confirm_answer_command, lib::arg<std::string>("confirmationId"),
                   lib::arg<std::optional<std::string>>("mode"), lib::arg<std::optional<std::string>>("extId"),
                   lib::arg<std::optional<std::uint64_t>>("askId"), st);
    lib::add_sync(t, "ext_session", session_command, lib::secret_arg("token"), lib::arg<std::string>("api"),
                  lib::arg<std::optional<std::int64_t>>("userId"), st);
}

}  // namespace velorn::app::ext
