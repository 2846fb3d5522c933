#include "app/src/kvm/kvm_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/confirm/broker.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/exit_commands.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "app/src/kvm/peer_key_checks.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/device_rows.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using lib::ReplyJson;
using lib::state;

Error kvm_coded(std::string code) { return Error::message(std::move(code)); }

// The settings argument in the kvm.json form, read by the file's own strict rules.
struct SettingsArg {
    core::kvm::session::Settings value;
    static std::expected<SettingsArg, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_object()) return std::unexpected(std::string("settings: an object is expected"));
        auto parsed = core::kvm::session::kvm_settings_parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!parsed) return std::unexpected("settings: " + parsed.error().detail);
        return SettingsArg{std::move(*parsed)};
    }
};

CommandResult settings_reply(const core::kvm::session::Settings& s) { return Reply::raw(core::kvm::session::kvm_settings_json(s)); }

CommandResult kvm_settings_get(CommandContext& ctx, std::shared_ptr<KvmShared> kvm) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    return settings_reply(kvm->settings());
}

awaitable<CommandResult> kvm_settings_set(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, SettingsArg arg) {
    if (!ctx.from_main()) co_return fail(kvm_coded("forbidden"));
    // The first refused hotkey's own code: the page tells a reserved shortcut from a malformed text.
    if (auto verdict = core::kvm::session::kvm_hotkeys_check(arg.value.hotkeys); !verdict)
        co_return fail(kvm_coded(std::move(verdict.error())));
    core::kvm::session::Settings next = core::kvm::session::kvm_settings_validate(std::move(arg.value));
    bool lock_turned_off = false;
    if (kvm->settings().lock_secure_on_control && !next.lock_secure_on_control) {
        confirm::ConfirmTexts texts{
            std::string(lib::ui_text("Kontrol sırasında Güvenli Alan kilitlenmesin mi?",
                                     "Stop locking Secure Area during control?")),
            std::string(lib::ui_text("Başka bir cihaz bu cihazı kontrol ederken Güvenli Alan açık kalır: bu cihazı "
                                     "kontrol eden, şifreli dosyalarını açabilir.",
                                     "While another device controls this one, Secure Area would stay unlocked: "
                                     "whoever controls this device could open your encrypted files.")),
            std::string(lib::ui_text("Kilitleme", "Keep unlocked")),
            std::string(lib::ui_text("Vazgeç", "Cancel")),
            confirm::Severity::Error};
        auto asked = confirm::confirm_ask(ctx.app(), std::move(texts), std::chrono::seconds(60));
        auto answer = co_await core::ctx::async_join(std::move(asked));
        if (answer && *answer)
            lock_turned_off = true;
        else
            next.lock_secure_on_control = true;
    }
    // A settings file that cannot be written refuses the change: the old settings stay in force.
    auto stored = kvm->store_settings_from_page(std::move(next));
    if (!stored) co_return fail(stored.error());
    if (lock_turned_off)
        (void)core::kvm::session::kvm_audit_append(
            kvm->dir(), core::kvm::session::kvm_audit_row("lock_secure_off", "target", 0, "", "native", 0));
    (void)kvm->post_settings_changed();
    co_return settings_reply(*stored);
}

// The service's device list, fetched at most every 5 seconds, with this device's judgement of each.
awaitable<CommandResult> kvm_devices(CommandContext& ctx, std::shared_ptr<KvmShared> kvm) {
    if (!ctx.from_main()) co_return fail(kvm_coded("forbidden"));
    const auto now = ctx.app().clock().now();
    const auto fetched = kvm->last_fetch();
    const bool fresh = fetched && (now < *fetched || now - *fetched < std::chrono::seconds(5));
    std::vector<nlohmann::json> list = kvm->device_list();
    auto client = core::kvm::session::kvm_api_client();
    if (!client) co_return fail(kvm_coded(client.error().code));
    if (!fresh || list.empty()) {
        auto got = co_await core::kvm::session::kvm_api_list_devices(*client);
        if (!got) co_return fail(kvm_coded(got.error().code));
        kvm->set_last_fetch(ctx.app().clock().now());
        kvm->set_device_list(*got);
        list = std::move(*got);
    }
    auto store = core::grants::grants_store();
    core::kvm::session::DeviceRowJudge judge;
    judge.self_id = client->device_id;
    judge.pin_check = [&](std::int64_t id, const std::string& name, const core::ctx::Key32& key) {
        const auto grant = core::grants::grant_for_peer(store.get(), id);
        return kvm_peer_key_pin_check(*kvm, id, name, key, grant ? grant->version : 0);
    };
    judge.input_granted = [&](std::int64_t id) {
        return core::grants::grants_to_me(store.get(), core::grants::device_directory(), id)
            .has(core::grants::GrantFeature::Input);
    };
    std::string text = "[";
    for (const auto& entry : list) {
        auto row = core::kvm::session::kvm_device_row(entry, judge);
        if (!row) continue;
        if (text.size() > 1) text += ',';
        text += *row;
    }
    text += ']';
    co_return Reply::raw(std::move(text));
}

CommandResult kvm_audit(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::optional<std::uint32_t> limit) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    ReplyJson rows = ReplyJson::array();
    for (const auto& row : core::kvm::session::kvm_audit_latest(kvm->dir(), limit ? std::optional<std::size_t>(*limit) : std::nullopt))
        rows.push_back(VL_TRY(parse_ordered_json(core::kvm::session::kvm_audit_line(row))));
    return Reply(rows);
}

CommandResult kvm_signal_in(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::string kind,
                            nlohmann::json payload) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    if (!kind.starts_with("Kvm")) return fail(kvm_coded("bad_kind"));
    if (!kvm->post_server_signal(std::move(kind), payload)) return fail(kvm_coded("closed"));
    return Reply();
}

// A lambda made inside a co_await expression is destroyed twice by g++ 12: the job is a named local.
awaitable<CommandResult> kvm_status_reply(std::shared_ptr<KvmShared> kvm) {
    std::move_only_function<CommandResult()> job = [kvm]() -> CommandResult { return Reply::raw(kvm_status_text(*kvm)); };
    co_return co_await lib::run_blocking(std::move(job));
}

awaitable<CommandResult> kvm_status(CommandContext& ctx, std::shared_ptr<KvmShared> kvm) {
    if (!ctx.from_main()) co_return fail(kvm_coded("forbidden"));
    // The controller's answer is waited for (bounded) off the runtime's threads.
    co_return co_await kvm_status_reply(std::move(kvm));
}

awaitable<CommandResult> kvm_enable(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, bool on) {
    if (!ctx.from_main()) co_return fail(kvm_coded("forbidden"));
    bool go_on = true;
    bool ack = false;
    if (on && !kvm->settings().enable_ack) {
        confirm::ConfirmTexts texts{
            std::string(lib::ui_text("Klavye ve fare paylaşımı açılsın mı?", "Turn on keyboard and mouse sharing?")),
            fmt::format(fmt::runtime(lib::ui_text(
                            "Bu cihazın klavyesi ve faresi yakalanacak; bir cihaza geçtiğinde (ekran kenarı ya da "
                            "kısayol) o cihazı kontrol eder. Yazdıkların kontrol ettiğin cihaza gider.\n\nİki "
                            "cihazda da acil durdurma: {}.",
                            "This device's keyboard and mouse will be captured so they can control your other "
                            "devices when you switch to them (screen edge or shortcut). Typed text goes to the "
                            "device you are controlling.\n\nEmergency stop on both devices: {}.")),
                        "Ctrl+Alt+Shift+F12"),
            std::string(lib::ui_text("Aç", "Turn on")),
            std::string(lib::ui_text("Vazgeç", "Cancel")),
            confirm::Severity::Warning};
        auto asked = confirm::confirm_ask(ctx.app(), std::move(texts), std::chrono::seconds(60));
        auto answer = co_await core::ctx::async_join(std::move(asked));
        go_on = answer && *answer;
        ack = go_on;
    }
    if (go_on) {
        // A settings file that cannot be written leaves sharing as it was (and asks again next time).
        if (auto set = kvm->set_enabled(on, ack); !set) co_return fail(set.error());
        if (ack)
            (void)core::kvm::session::kvm_audit_append(
                kvm->dir(), core::kvm::session::kvm_audit_row("enable_ack", "controller", 0, "", "native", 0));
        (void)kvm->post_settings_changed();
    }
    co_return co_await kvm_status_reply(std::move(kvm));
}

CommandResult kvm_not_wayland(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    return fail(kvm_coded("not_wayland"));
}

awaitable<CommandResult> kvm_wayland_test(CommandContext& ctx, bool) { co_return kvm_not_wayland(ctx); }
awaitable<CommandResult> kvm_wayland_grant(CommandContext& ctx, std::string) { co_return kvm_not_wayland(ctx); }
awaitable<CommandResult> kvm_portal_fix(CommandContext& ctx) { co_return kvm_not_wayland(ctx); }

CommandResult kvm_open_permission_pane(CommandContext& ctx, std::string) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    return fail(kvm_coded("fix_unavailable"));
}

CommandResult kvm_request_permission(CommandContext& ctx, std::string) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    return Reply();
}

CommandResult kvm_permissions(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(kvm_coded("forbidden"));
    ReplyJson out = ReplyJson::object();
    out["macAccessibility"] = nullptr;
    out["macInputMonitoring"] = nullptr;
    out["restartNeeded"] = nullptr;
    return Reply(out);
}

}  // namespace

void register_kvm_commands(lib::CommandTable& table) {
    lib::add_sync(table, "kvm_settings_get", kvm_settings_get, state<KvmShared>("kvm"));
    lib::add_async(table, "kvm_settings_set", kvm_settings_set, state<KvmShared>("kvm"),
                   arg<SettingsArg>("settings"));
    lib::add_async(table, "kvm_devices", kvm_devices, state<KvmShared>("kvm"));
    lib::add_async(table, "kvm_status", kvm_status, state<KvmShared>("kvm"));
    lib::add_async(table, "kvm_enable", kvm_enable, state<KvmShared>("kvm"), arg<bool>("on"));
    lib::add_async(table, "kvm_wayland_test", kvm_wayland_test, arg<bool>("on"));
    lib::add_async(table, "kvm_wayland_grant", kvm_wayland_grant, arg<std::string>("kind"));
    lib::add_async(table, "kvm_portal_fix", kvm_portal_fix);
    lib::add_sync(table, "kvm_audit", kvm_audit, state<KvmShared>("kvm"), arg<std::optional<std::uint32_t>>("limit"));
    lib::add_sync(table, "kvm_signal_in", kvm_signal_in, state<KvmShared>("kvm"), arg<std::string>("kind"),
                  arg<nlohmann::json>("payload"));
    lib::add_sync(table, "kvm_open_permission_pane", kvm_open_permission_pane, arg<std::string>("kind"));
    lib::add_sync(table, "kvm_request_permission", kvm_request_permission, arg<std::string>("kind"));
    lib::add_sync(table, "kvm_permissions", kvm_permissions);
    // The application's restart: a clean exit for the crash monitor and the exit marker, as app_restart.
    table.add("kvm_relaunch", lib::CommandMode::Sync, [](lib::App& app, lib::CommandCall call) {
        if (call.window_label != "main") {
            lib::detail::run_now(app, call, [](CommandContext&) -> CommandResult { return fail(kvm_coded("forbidden")); });
            return;
        }
        k_log.info("kvm: kullanıcı isteğiyle yeniden başlatılıyor (izin değişikliği)");
        lib::restart_app(app, std::move(call));
    });
}

}  // namespace velorn::app::kvm
