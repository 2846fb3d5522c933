#include "app/src/programs/ui/ui_runner.hpp"

#include <memory>
#include <thread>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/program_view.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;
inline constexpr log::Target k_log{"app_lib::program_ui::run"};

bool wants_handshake(const programs::installed::UiSpec& spec) {
    const auto* http = std::get_if<programs::installed::HttpEndpoint>(&spec.endpoint);
    return http && http->handshake == programs::installed::Handshake::Env;
}

// The probe's refusals that no wait will change.
bool final_refusal(const std::string& code) {
    return code == "ui_handshake" || code == "ui_bad_endpoint" || code == "ui_endpoint_owner" ||
           code == "ui_endpoint_outside" || code == "unsupported";
}

LaunchExe verified_place(const programs::installed::Installed& record) {
    auto exe = program_launch_exe(record);
    return exe ? *exe : LaunchExe{};
}

}  // namespace

bool program_ui_embedded(const programs::installed::Installed& r) {
    return r.ui && !(r.runMode && *r.runMode == "external") && programs::installed::program_platform_os(r.platform) == "linux";
}

Result<programs::installed::UiSpec> program_ui_spec(const programs::installed::Installed& record) {
    if (!program_ui_embedded(record)) return fail("no_ui");
    return *record.ui;
}

void emit_program_ui_state(lib::App& app, const std::string& id, const std::string& state,
                           const std::optional<std::string>& code) {
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["state"] = state;
    payload["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
    app.emit_all("program-ui:state", payload);
}

Result<UiTarget> ui_runner_start(lib::App& app, const programs::installed::Installed& record, const programs::installed::UiSpec& spec) {
    auto& tables = program_tables(app);
    const auto run_dir = program_run_dir();
    const auto place = verified_place(record);
    const auto running = tables.ui_running(record.id);
    std::optional<std::string> token;
    if (running && *running) token = **running;
    else if (wants_handshake(spec)) token = ui_token_for(record.id);
    // While a UI process of ours runs, only its group may serve the endpoint.
    if (auto target = ui_probe(spec, run_dir, token, place.folder, place.exe, tables.ui_group(record.id))) return target;
    if (!spec.args) return fail("ui_not_running");
    if (running) {
        if (auto old = tables.take_ui(record.id)) {
            auto ended = std::make_shared<std::decay_t<decltype(*old)>>(std::move(*old));
            // Reaped here when no thread can take it.
            if (auto reaper = NamedThread::spawn("program-ui-reap", [ended] { ended->reap(); })) reaper->detach();
            else ended->reap();
        }
    }
    const auto start_token = wants_handshake(spec) ? std::optional(ui_token_for(record.id)) : std::nullopt;
    EnvPairs env;
    if (start_token) env.emplace_back("VELORN_UI_TOKEN", *start_token);
    for (auto& pair : program_device_env()) env.push_back(std::move(pair));
    auto launched = VL_TRY(program_process_launch(record, *spec.args, env, true));
    const auto group = launched.process.group();
    tables.add_ui(record.id, std::move(launched.process), start_token);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string last = "ui_timeout";
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!tables.ui_running(record.id)) return fail("ui_exited");
        auto target = ui_probe(spec, run_dir, start_token, place.folder, place.exe, group);
        if (target) return target;
        last = target.error().code == "ui_error" ? target.error().text() : target.error().code;
        if (final_refusal(last)) break;
    }
    if (auto old = tables.take_ui(record.id)) old->reap();
    return fail(last == "ui_unreachable" ? "ui_timeout" : last);
}

Result<> program_ui_show(lib::App& app, const programs::installed::Installed& record) {
    const auto spec = VL_TRY(program_ui_spec(record));
    emit_program_ui_state(app, record.id, "starting");
    auto target = ui_runner_start(app, record, spec);
    if (!target) {
        const auto code = target.error().text();
        k_log.warn("[program-ui] {} açılamadı: {}", record.id, code);
        emit_program_ui_state(app, record.id, "error", code);
        return fail(target.error());
    }
    program_tables(app).set_ui_endpoint(record.id, *target);
    emit_program_ui_state(app, record.id, "open");
    confirm::bring_main_window_forward(app);
    nlohmann::ordered_json payload;
    payload["id"] = record.id;
    app.emit(shell::EventTarget::label("main"), "program-ui:show", payload);
    return {};
}

Result<bool> ui_runner_ensure(lib::App& app, const std::string& id) {
    auto& tables = program_tables(app);
    std::lock_guard heal(tables.ui_ensure_mutex());
    if (!tables.ui_endpoint(id)) return fail("not_open");
    auto record = programs::installed::programs_list(app).get(id);
    if (!record) return fail("not_installed");
    const auto spec = VL_TRY(program_ui_spec(*record));
    const auto running = tables.ui_running(id);
    std::optional<std::string> token;
    if (running && *running) token = **running;
    else if (wants_handshake(spec)) token = ui_token_for(id);
    const auto place = verified_place(*record);
    if (ui_probe(spec, program_run_dir(), token, place.folder, place.exe, tables.ui_group(id))) return false;
    if (!spec.args) {
        emit_program_ui_state(app, id, "error", "ui_not_running");
        return fail("ui_not_running");
    }
    const auto now = app.clock().now();
    if (!tables.with_ui_restarts(id, [&](RestartTimes& q) { return restart_budget_take(q, now); })) {
        k_log.warn("[program-ui] {}: 10 dakikada {} kez yeniden başlatıldı, durduruldu", id, 3);
        emit_program_ui_state(app, id, "error", "ui_restart_limit");
        return fail("ui_restart_limit");
    }
    k_log.info("[program-ui] {}: arayüz sunucusu yanıt vermiyor, yeniden başlatılıyor", id);
    emit_program_ui_state(app, id, "restarting");
    auto target = ui_runner_start(app, *record, spec);
    if (!target) {
        emit_program_ui_state(app, id, "error", target.error().text());
        return fail(target.error());
    }
    tables.set_ui_endpoint(id, *target);
    emit_program_ui_state(app, id, "open");
    return true;
}

void ui_runner_stop(lib::App& app, const std::string& id) {
    auto& tables = program_tables(app);
    if (auto ui = tables.take_ui(id)) ui->reap();
    tables.take_ui_endpoint(id);
    program_view_close(app, id);
    emit_program_ui_state(app, id, "stopped");
}

}  // namespace velorn::app::programs::ui
