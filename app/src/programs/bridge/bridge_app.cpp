#include "app/src/programs/bridge/bridge_app.hpp"

#include "app/src/ext/bridge/methods/programs.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/installed/programs_state.hpp"

namespace velorn::app::programs::bridge {
namespace {

using OJson = nlohmann::ordered_json;

RateWindowTable& extension_calls() {
    static RateWindowTable table;
    return table;
}

}  // namespace

std::optional<DeviceIdentity> this_device_identity() {
    auto id = programs::ui::program_device_identity();
    if (!id) return std::nullopt;
    return DeviceIdentity{id->first, id->second};
}

BridgeCallee bridge_callee(lib::App& app, const programs::installed::Installed& record) {
    BridgeCallee c;
    c.program_id = record.id;
    if (auto exe = programs::ui::program_launch_exe(record)) {
        c.install_folder = exe->folder;
        c.image = exe->exe;
    }
    c.part_group = programs::ui::bg_part_group(app, record.id);
    c.run_dir = programs::ui::program_run_dir();
    c.identity = this_device_identity();
    c.token = programs::ui::ui_token_peek(record.id);
    return c;
}

BridgeResult<OJson> program_extension_call(lib::App& app, const programs::installed::Installed& record, const std::string& method,
                                           const OJson& params, CallSide side, Gesture gesture) {
    auto descriptor = installed_bridge_descriptor(record);
    if (!descriptor) return std::unexpected(descriptor.error());
    AdmittedCall admitted;
    {
        auto& table = extension_calls();
        std::lock_guard lock(table.mutex);
        auto a = program_call_rate_limited(*descriptor, record.id, method, params, side, gesture, table,
                                           std::chrono::steady_clock::now());
        if (!a) return std::unexpected(a.error());
        admitted = std::move(*a);
    }
    auto outcome = bridge_call(k_extension_call_limit, *descriptor, bridge_callee(app, record), admitted.line, admitted.id);
    if (!outcome && outcome.error().code == "bridge_unavailable" && descriptor->background &&
        programs::ui::bg_restart_for_bridge(app, record.id))
        outcome = bridge_call(k_extension_call_limit, *descriptor, bridge_callee(app, record), admitted.line, admitted.id);
    return outcome;
}

void program_bridge_quit(lib::App& app, const std::string& program_id) {
    auto record = programs::installed::programs_list(app).get(program_id);
    if (!record) return;
    auto descriptor = installed_bridge_descriptor(*record);
    if (!descriptor || !descriptor->background || !descriptor->method("quit")) return;
    auto line = bridge_request_msg(1, "quit", OJson::object());
    if (!line) return;
    (void)bridge_call(k_quit_limit, *descriptor, bridge_callee(app, *record), *line, 1);
}

void program_bridge_install(lib::App& app) {
    auto door = std::make_shared<ext::ExtProgramBridge>();
    door->call = [](lib::App& a, const programs::installed::Installed& record, const std::string& method, const OJson& params,
                    bool background, bool gesture) -> ext::BridgeOutcome {
        auto r = program_extension_call(a, record, method, params, background ? CallSide::Background : CallSide::Foreground,
                                        gesture ? Gesture::Given : Gesture::None);
        if (!r) return std::unexpected(ext::BridgeError{r.error().code, r.error().message, std::nullopt, std::nullopt});
        return std::move(*r);
    };
    app.states().manage(std::move(door));
    if (auto tables = app.states().get<programs::ui::ProgramProcesses>()) {
        // The application outlives its states and the exit that asks.
        tables->set_quit_requester([&app](const std::string& id) { program_bridge_quit(app, id); });
    }
}

}  // namespace velorn::app::programs::bridge
