// The background-part commands of the front end, and start at login through an XDG autostart entry.

#include <fmt/format.h>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/install_kind.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/commands.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "shell/include/autostart.hpp"

namespace velorn::app::programs::ui {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::ReplyJson;

inline constexpr log::Target k_log{"app_lib::program_ui::bg"};

CommandResult bg_fail(std::string code) { return fail(Error::message(std::move(code))); }

// What an autostart command line can carry: UTF-8 without control characters, but for the tab and
// line breaks that the entry's string escapes write out. Quotes, backslashes and the rest are quoted.
bool autostart_text_ok(std::string_view s) {
    if (!is_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127) return false;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return false;  // C1 controls
    }
    return true;
}

std::optional<programs::installed::Installed> bg_installed(lib::App& app, const std::string& id, std::string& error) {
    auto record = programs::installed::programs_list(app).get(id);
    if (!record) {
        error = "not_installed";
        return std::nullopt;
    }
    if (!bg_available(*record)) {
        error = "no_background";
        return std::nullopt;
    }
    return record;
}

CommandResult status_reply(lib::App& app, const std::string& id) { return ReplyJson(program_bg_status(app, id)); }

boost::asio::awaitable<CommandResult> bg_start_command(CommandContext& ctx, std::string id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id]() -> CommandResult {
        if (!main) return bg_fail("forbidden");
        std::string error;
        auto record = bg_installed(app, id, error);
        if (!record) return bg_fail(error);
        if (bg_is_elevated()) return bg_fail("privileged");
        auto& tables = program_tables(app);
        const auto dir = programs_folder(app);
        if (!runtime_load(tables, dir).bgOk.contains(id)) {
            const std::string name = record->name.value_or(record->id);
            const bool persist = record->background->persist;
            confirm::ConfirmTexts texts;
            texts.title = fmt::format(fmt::runtime(lib::ui_text("“{}” arka planda çalışsın mı?", "Run “{}” in the background?")), name);
            texts.body =
                fmt::format(fmt::runtime(lib::ui_text(
                                "Velorn “{}” programının arka plan parçasını şimdi ve Velorn her açıldığında senin "
                                "kullanıcı yetkinle başlatır. {}",
                                "Velorn will start “{}”'s background part with your user rights now and whenever "
                                "Velorn opens. {}")),
                            name,
                            persist ? lib::ui_text("Velorn kapansa da çalışmaya devam eder.", "It keeps running after Velorn closes.")
                                    : lib::ui_text("Velorn kapanınca durur.", "It stops when Velorn closes.")) +
                "\n\n" + std::string(lib::ui_text("Programın sayfasından kapatabilirsin.", "You can turn this off in the program's page."));
            texts.confirm = std::string(lib::ui_text("İzin ver", "Allow"));
            texts.cancel = std::string(lib::ui_text("İzin verme", "Don't allow"));
            const auto answer = confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(120)).join();
            if (!answer || !*answer) return bg_fail("cancelled");
            if (auto r = runtime_update(tables, dir, [&](RtStore& s) { s.bgOk.insert(id); }); !r)
                return bg_fail(r.error().text());
        }
        if (auto r = runtime_update(tables, dir, [&](RtStore& s) { s.bgOn.insert(id); }); !r)
            return bg_fail(r.error().text());
        if (!bg_part_running(app, id)) {
            tables.with_background([&](auto& table) {
                if (auto it = table.find(id); it != table.end()) it->second.restarts.clear();
            });
            if (auto r = bg_start(app, *record); !r) return bg_fail(r.error().code);
        }
        return status_reply(app, id);
    });
}

boost::asio::awaitable<CommandResult> bg_stop_command(CommandContext& ctx, std::string id, std::optional<bool> forget) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id, forget]() -> CommandResult {
        if (!main) return bg_fail("forbidden");
        auto& tables = program_tables(app);
        // Start at login goes first: an entry that stays keeps it on in the record, and the stop says so.
        bool login_left = false;
        std::optional<programs::installed::Installed> removed;  // whose entry this stop took away
        if (runtime_load(tables, programs_folder(app)).bgLogin.contains(id)) {
            if (auto record = programs::installed::programs_list(app).get(id)) {
                login_left = !bg_autostart_set(app, *record, {}, false);
                if (!login_left) removed = std::move(*record);
            }
        }
        auto r = runtime_update(tables, programs_folder(app), [&](RtStore& s) {
            s.bgOn.erase(id);
            s.bgPids.erase(id);
            if (forget.value_or(false)) s.bgOk.erase(id);
            if (!login_left) s.bgLogin.erase(id);
        });
        if (!r) {
            // The record still says on at login: the entry goes back to match it.
            if (removed && removed->background) {
                if (auto back = bg_autostart_set(app, *removed, removed->background->args, true); !back)
                    k_log.warn("[program-bg] {}: açılış girdisi geri konulamadı: {}", id, back.error().code);
            }
            return bg_fail(r.error().text());
        }
        std::optional<BackgroundPart> part;
        tables.with_background([&](auto& table) {
            auto node = table.extract(id);
            if (node.empty()) return;
            node.mapped().stopping = true;
            part = std::move(node.mapped());
        });
        if (part && part->child) part->child->reap();
        emit_program_bg_state(app, id, "stopped");
        if (login_left) return bg_fail("autostart_failed");
        return status_reply(app, id);
    });
}

boost::asio::awaitable<CommandResult> bg_login_command(CommandContext& ctx, std::string id, bool enabled) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id, enabled]() -> CommandResult {
        if (!main) return bg_fail("forbidden");
        std::string error;
        auto record = bg_installed(app, id, error);
        if (!record) return bg_fail(error);
        if (enabled && !record->background->persist) return bg_fail("not_persist");
        std::error_code ec;
        const bool had_entry = std::filesystem::exists(bg_autostart_dir(app) / ("velorn-" + id + ".desktop"), ec);
        if (auto r = bg_autostart_set(app, *record, record->background->args, enabled); !r) return bg_fail(r.error().code);
        auto r = runtime_update(program_tables(app), programs_folder(app), [&](RtStore& s) {
            if (enabled) s.bgLogin.insert(id);
            else s.bgLogin.erase(id);
        });
        if (!r) {
            // The record was not written: the entry goes back as it was, to match it.
            if (had_entry != enabled) {
                if (auto back = bg_autostart_set(app, *record, record->background->args, had_entry); !back)
                    k_log.warn("[program-bg] {}: açılış girdisi geri konulamadı: {}", id, back.error().code);
            }
            return bg_fail(r.error().text());
        }
        // A part running tied to the application would die with it: it starts again untied (its old
        // process ended with all it started), so that it keeps running as the record now says.
        if (enabled && bg_part_running(app, id) && !bg_part_untied(app, id)) {
            k_log.info("[program-bg] {}: açılışta başlama açıldı, parça bağımsız olarak yeniden başlatılıyor", id);
            if (!bg_restart(app, *record)) return bg_fail("launch_failed");
        }
        return status_reply(app, id);
    });
}

CommandResult bg_status_command(CommandContext& ctx, std::string id) {
    if (!ctx.from_main()) return bg_fail("forbidden");
    return status_reply(ctx.app(), id);
}

}  // namespace

std::filesystem::path bg_autostart_dir(lib::App& app) {
    if (auto config = app.folders().config_home()) return *config / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config/autostart";
}

Result<> bg_autostart_set(lib::App& app, const programs::installed::Installed& record, const std::vector<std::string>& args,
                          bool enable) {
    const auto dir = bg_autostart_dir(app);
    if (!enable) {
        shell::Autostart entry(dir.string(), "velorn-" + record.id, record.name.value_or(record.id), "", {});
        // A missing entry is no failure; one that stays would start the program at the next login.
        if (!entry.disable()) return fail("autostart_failed");
        return {};
    }
    VL_TRY(program_launch_exe(record));
    for (const auto& a : args)
        if (!autostart_text_ok(a)) return fail("bad_args");
    // The application starts the part at login, so that it is recorded as started by it: a process of
    // the program's image found running proves nothing (it may be the user's own copy).
    const auto exe = program_login_exec();
    if (!autostart_text_ok(exe)) return fail("bad_args");
    shell::Autostart entry(dir.string(), "velorn-" + record.id, record.name.value_or(record.id), exe,
                           {"--program-part", record.id});
    if (!entry.enable()) return fail("autostart_failed");
    return {};
}

std::string program_login_exec() {
    // An application run as an AppImage is started again through its image (its own file lives in a
    // mount that ends with it).
    if (!lib::appimage_path().empty()) return lib::appimage_path();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

void register_program_ui_commands(lib::CommandTable& t) {
    lib::add_async(t, "program_background_start", bg_start_command, arg<std::string>("id"));
    lib::add_async(t, "program_background_stop", bg_stop_command, arg<std::string>("id"),
                   arg<std::optional<bool>>("forget"));
    lib::add_async(t, "program_background_login", bg_login_command, arg<std::string>("id"), arg<bool>("enabled"));
    lib::add_sync(t, "program_background_status", bg_status_command, arg<std::string>("id"));
    register_program_view_commands(t);
}

}  // namespace velorn::app::programs::ui
