// The front-end commands of program interfaces: opening a program, its run information, the list of
// programs that can be shown, stopping, reloading and healing its interface.

#include <fmt/format.h>

#include <algorithm>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/commands.hpp"
#include "app/src/programs/ui/program_view.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "app/src/programs/installed/program_open.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/ext/checks.hpp"

namespace velorn::app::programs::ui {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::ReplyJson;

CommandResult ui_fail(std::string code) { return fail(Error::message(std::move(code))); }

boost::asio::awaitable<CommandResult> open_command(CommandContext& ctx, std::string id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id]() -> CommandResult {
        if (!main) return ui_fail("forbidden");
        if (!core::ext::program_id_ok(id)) return ui_fail("bad_id");
        auto record = programs::installed::programs_list(app).get(id);
        if (!record || (!record->launch && !record->ui)) return ui_fail("not_installed");
        auto& tables = program_tables(app);
        if (!tables.open_gate(id, app.clock().now())) return ui_fail("rate_limited");
        if (!program_ui_embedded(*record)) {
            if (auto r = programs::installed::companion_home_launch(app, id); !r) return ui_fail(r.error().code);
            return ReplyJson("external");
        }
        if (!runtime_load(tables, programs_folder(app)).uiOk.contains(id)) {
            confirm::ConfirmTexts texts;
            texts.title = std::string(lib::ui_text("Program açılsın mı?", "Open program?"));
            texts.body =
                fmt::format(fmt::runtime(lib::ui_text("Bu cihazda kurulu “{}” açılsın mı?", "Open “{}” installed on this device?")),
                            record->name.value_or(record->id)) +
                "\n\n" +
                std::string(lib::ui_text(
                    "Arayüzü Velorn'nın içinde açılır; bunun için Velorn programın arayüz sunucusunu başlatabilir. "
                    "Bu program için bir daha sorulmaz.",
                    "Its interface opens inside Velorn; Velorn may start the program's interface server for this. "
                    "You won't be asked again for this program."));
            texts.confirm = std::string(lib::ui_text("Aç", "Open"));
            texts.cancel = std::string(lib::ui_text("Vazgeç", "Cancel"));
            const auto answer = confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(120)).join();
            if (!answer || !*answer) return ui_fail("cancelled");
            if (auto r = runtime_update(tables, programs_folder(app), [&](RtStore& s) { s.uiOk.insert(id); }); !r)
                return ui_fail(r.error().text());
        }
        if (auto r = program_ui_show(app, *record); !r) return ui_fail(r.error().text());
        return ReplyJson("embedded");
    });
}

CommandResult run_info_command(CommandContext& ctx, std::string id) {
    if (!ctx.from_main()) return ui_fail("forbidden");
    auto& app = ctx.app();
    auto record = programs::installed::programs_list(app).get(id);
    auto& tables = program_tables(app);
    nlohmann::ordered_json o;
    o["installed"] = record.has_value();
    o["verified"] = record && (record->launch || record->ui);
    o["embedded"] = record && program_ui_embedded(*record);
    o["serving"] = tables.ui_running(id).has_value();
    o["session"] = tables.ui_endpoint(id).has_value();
    o["view"] = program_view_exists(app, id);
    o["name"] = record ? nlohmann::ordered_json(record->name.value_or(record->id)) : nlohmann::ordered_json(nullptr);
    o["background"] = program_bg_status(app, id);
    return ReplyJson(std::move(o));
}

CommandResult view_list_command(CommandContext& ctx) {
    if (!ctx.from_main()) return ui_fail("forbidden");
    auto records = programs::installed::programs_list(ctx.app()).snapshot();
    auto out = nlohmann::ordered_json::array();
    if (!records) return ReplyJson(std::move(out));
    std::sort(records->begin(), records->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& r : *records) {
        if (!r.launch && !r.ui) continue;
        nlohmann::ordered_json e;
        e["id"] = r.id;
        e["name"] = r.name.value_or(r.id);
        e["embedded"] = program_ui_embedded(r);
        out.push_back(std::move(e));
    }
    return ReplyJson(std::move(out));
}

boost::asio::awaitable<CommandResult> ui_stop_command(CommandContext& ctx, std::string id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id]() -> CommandResult {
        if (!main) return ui_fail("forbidden");
        ui_runner_stop(app, id);
        return ReplyJson(nullptr);
    });
}

boost::asio::awaitable<CommandResult> reload_command(CommandContext& ctx, std::string id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id]() -> CommandResult {
        if (!main) return ui_fail("forbidden");
        auto record = programs::installed::programs_list(app).get(id);
        if (!record) return ui_fail("not_installed");
        auto spec = program_ui_spec(*record);
        if (!spec) return ui_fail(spec.error().code);
        emit_program_ui_state(app, id, "starting");
        auto target = ui_runner_start(app, *record, *spec);
        if (!target) {
            emit_program_ui_state(app, id, "error", target.error().text());
            return ui_fail(target.error().text());
        }
        program_tables(app).set_ui_endpoint(id, *target);
        program_view_restart_page(app, *record);
        emit_program_ui_state(app, id, "open");
        return ReplyJson(nullptr);
    });
}

boost::asio::awaitable<CommandResult> heal_command(CommandContext& ctx, std::string id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, id]() -> CommandResult {
        if (!main) return ui_fail("forbidden");
        if (!core::ext::program_id_ok(id)) return ui_fail("bad_id");
        auto healed = ui_runner_ensure(app, id);
        if (!healed) return ui_fail(healed.error().text());
        if (*healed) {
            if (auto record = programs::installed::programs_list(app).get(id)) program_view_restart_page(app, *record);
        }
        return ReplyJson(*healed);
    });
}

boost::asio::awaitable<CommandResult> bounds_command(CommandContext& ctx, std::string id, double x, double y,
                                                    double w, double h, double dpr, bool visible) {
    return lib::run_blocking([&app = ctx.app(), caller = ctx.window_label(), id, b = ViewBounds{x, y, w, h, dpr, visible}]()
                                 -> CommandResult {
        auto shown = program_view_bounds(app, caller, id, b);
        if (!shown) return ui_fail(shown.error().text());
        return ReplyJson(*shown);
    });
}

}  // namespace

void register_program_view_commands(lib::CommandTable& t) {
    lib::add_async(t, "program_open", open_command, arg<std::string>("id"));
    lib::add_sync(t, "program_run_info", run_info_command, arg<std::string>("id"));
    lib::add_sync(t, "program_view_list", view_list_command);
    lib::add_async(t, "program_ui_stop", ui_stop_command, arg<std::string>("id"));
    lib::add_async(t, "program_view_reload", reload_command, arg<std::string>("id"));
    lib::add_async(t, "program_view_heal", heal_command, arg<std::string>("id"));
    lib::add_async(t, "program_view_bounds", bounds_command, arg<std::string>("id"), arg<double>("x"), arg<double>("y"),
                   arg<double>("w"), arg<double>("h"), arg<double>("dpr"), arg<bool>("visible"));
}

}  // namespace velorn::app::programs::ui
