#include "app/src/programs/remote/run.hpp"

#include <fmt/format.h>

#include <thread>

#include "app/src/lib/app.hpp"
#include "app/src/programs/bridge/bridge_app.hpp"
#include "app/src/programs/remote/devices.hpp"
#include "app/src/programs/remote/local.hpp"
#include "app/src/programs/remote/state.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::remote {
namespace {

inline constexpr log::Target k_log{"app_lib::program_remote"};
using programs::bridge::BridgeError;
using programs::bridge::BridgeResult;
using programs::bridge::bridge_fail;
using namespace std::chrono_literals;

constexpr auto k_devices_wait = 4s;
constexpr auto k_retry_pause = 250ms;
constexpr auto k_post_pause = 500ms;

}  // namespace

std::optional<std::string> remote_command_id(const OJson& id) {
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return std::to_string(id.get<std::int64_t>());
    if (id.is_string() && remote_command_id_ok(id.get_ref<const std::string&>())) return id.get<std::string>();
    return std::nullopt;
}

std::optional<Command> remote_command_read(const OJson& cmd) {
    if (!cmd.is_object()) return std::nullopt;
    Command c;
    const auto id = cmd.find("id");
    if (id == cmd.end()) return std::nullopt;
    auto text = remote_command_id(*id);
    if (!text) return std::nullopt;
    c.id = *text;
    const auto pid = cmd.find("programId");
    const auto method = cmd.find("method");
    if (pid == cmd.end() || !pid->is_string() || method == cmd.end() || !method->is_string()) return std::nullopt;
    c.programId = pid->get<std::string>();
    c.method = method->get<std::string>();
    if (auto p = cmd.find("params"); p != cmd.end()) c.params = *p;
    if (auto f = cmd.find("fromDeviceId"); f != cmd.end() && !f->is_null()) {
        c.fromDeviceId = json_int64(*f);
        if (!c.fromDeviceId) return std::nullopt;
    }
    if (auto f = cmd.find("fromDeviceName"); f != cmd.end() && !f->is_null()) {
        if (!f->is_string()) return std::nullopt;
        c.fromDeviceName = f->get<std::string>();
    }
    if (auto t = cmd.find("timeoutSeconds"); t != cmd.end() && !t->is_null()) {
        if (!t->is_number_unsigned() && !(t->is_number_integer() && t->get<std::int64_t>() >= 0)) return std::nullopt;
        c.timeoutSeconds = t->get<std::uint64_t>();
    }
    return c;
}

std::chrono::nanoseconds remote_bridge_budget(const std::optional<std::uint64_t>& timeout_seconds) {
    const std::uint64_t t = std::clamp<std::uint64_t>(timeout_seconds.value_or(15), 1, 60);
    const std::chrono::nanoseconds total = std::chrono::seconds(t);
    const std::chrono::nanoseconds margin = std::min<std::chrono::nanoseconds>(total / 3, 1500ms);
    return total - margin;
}

std::string remote_request_add_from(const std::string& line, const Command& cmd) {
    auto j = parse_ordered_json_or_discarded(line);
    if (!j.is_object()) return line;
    OJson from = OJson::object();
    from["deviceId"] = cmd.fromDeviceId ? OJson(std::to_string(*cmd.fromDeviceId)) : OJson(nullptr);
    from["deviceName"] = cmd.fromDeviceName ? OJson(programs::bridge::device_name_clean(*cmd.fromDeviceName)) : OJson(nullptr);
    j["from"] = std::move(from);
    return j.dump() + "\n";
}

BridgeResult<RemotePreparedCall> remote_call_prepare(const Command& cmd, bool allowed,
                                                     const BridgeResult<programs::bridge::BridgeDescriptor>& descriptor,
                                                     programs::bridge::RateWindowTable& table,
                                                     std::chrono::steady_clock::time_point now) {
    if (!allowed)
        return bridge_fail("remote_not_allowed_on_device", "Bu cihazda bu program için uzaktan komut kapalı");
    if (!programs::bridge::method_name_ok(cmd.method)) return bridge_fail("method_not_allowed", "yöntem adı geçersiz");
    if (!descriptor) return std::unexpected(descriptor.error());
    const auto* m = descriptor->method(cmd.method);
    if (!m)
        return bridge_fail("method_not_allowed", fmt::format("{}: programın imzalı köprü listesinde yok", cmd.method));
    if (!m->remote) return bridge_fail("method_not_remote", fmt::format("{}: uzaktan çağrılabilir değil", cmd.method));
    std::string prefix = "remote";
    prefix.push_back('\0');
    prefix += cmd.programId;
    auto admitted = programs::bridge::program_call_rate_limited(*descriptor, prefix, cmd.method, cmd.params,
                                                              programs::bridge::CallSide::Foreground,
                                                              programs::bridge::Gesture::Given, table, now);
    if (!admitted) return std::unexpected(admitted.error());
    return RemotePreparedCall{*descriptor, remote_request_add_from(admitted->line, cmd), admitted->id, m->readOnly};
}

OJson remote_result_record(const BridgeResult<OJson>& outcome) {
    OJson body = OJson::object();
    if (outcome) {
        body["result"] = *outcome;
    } else {
        OJson e = OJson::object();
        e["code"] = outcome.error().code;
        e["message"] = programs::bridge::text_strip_controls(outcome.error().message, 500);
        body["error"] = std::move(e);
    }
    std::string text;
    try {
        text = body.dump();
    } catch (const std::exception&) {
        text.assign(65'537, ' ');
    }
    if (text.size() > 65'536) {
        OJson e = OJson::object();
        e["code"] = "too_large";
        e["message"] = "sonuç 64 KB'tan büyük";
        body = OJson::object();
        body["error"] = std::move(e);
    }
    return body;
}

Coded<OJson> remote_command_run(lib::App& app, const std::string& window_label, const OJson& raw) {
    if (window_label != "main") return std::unexpected("forbidden");
    auto cmd = remote_command_read(raw);
    if (!cmd) return std::unexpected("bad_command");
    if (!remote_command_seen_check(app, cmd->id)) {
        OJson dup = OJson::object();
        dup["duplicate"] = true;
        return dup;
    }
    auto api = remote_api_client(app);
    if (!api) return std::unexpected(api.error());
    this_device_identity_refresh(app);

    // The service's list, read for at most 4 s; the last list read otherwise.
    bool listed = false;
    {
        auto list = remote_api_request(*api, "GET", "/api/devices", std::nullopt, k_devices_wait);
        if (list && list->status >= 200 && list->status <= 299) {
            auto set = remote_devices_parse(list->body, api->device_id);
            if (remote_devices_lists_device(list->body, api->device_id))
                remote_local_reconcile(app, api->device_id, set);
            listed = set.contains(cmd->programId);
            remote_enabled_set(app, std::move(set));
        } else {
            listed = remote_program_enabled(app, cmd->programId);
        }
    }
    const bool allowed = listed && remote_local_allows(app, api->device_id, cmd->programId);

    const auto record = programs::installed::programs_list(app).get(cmd->programId);
    BridgeResult<programs::bridge::BridgeDescriptor> descriptor =
        record ? programs::bridge::installed_bridge_descriptor(*record)
               : BridgeResult<programs::bridge::BridgeDescriptor>(
                     bridge_fail("not_installed", "Program bu cihazda kurulu değil"));
    BridgeResult<RemotePreparedCall> plan = [&] {
        auto& table = remote_state(app).commands;
        std::lock_guard lock(table.mutex);
        return remote_call_prepare(*cmd, allowed, descriptor, table, std::chrono::steady_clock::now());
    }();

    const auto deadline = std::chrono::steady_clock::now() + remote_bridge_budget(cmd->timeoutSeconds);
    auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    BridgeResult<OJson> outcome = plan ? BridgeResult<OJson>(OJson(nullptr)) : std::unexpected(plan.error());
    if (plan) {
        outcome = programs::bridge::bridge_call(remaining(), plan->descriptor, programs::bridge::bridge_callee(app, *record),
                                              plan->line, plan->id);
        if (!outcome && outcome.error().code == "bridge_unavailable" && plan->descriptor.background &&
            programs::ui::bg_start_for_remote(app, cmd->programId)) {
            while (!outcome && outcome.error().code == "bridge_unavailable") {
                std::this_thread::sleep_for(k_retry_pause);
                if (std::chrono::steady_clock::now() >= deadline) {
                    outcome = bridge_fail("timeout", "program zamanında yanıt vermedi");
                    break;
                }
                outcome = programs::bridge::bridge_call(remaining(), plan->descriptor,
                                                      programs::bridge::bridge_callee(app, *record), plan->line, plan->id);
            }
        }
    }
    if (!outcome && outcome.error().code == "timeout") outcome.error().message = "program zamanında yanıt vermedi";

    const auto body = remote_result_record(outcome);
    auto posted = remote_result_post(*api, cmd->id, body);
    if (!posted && (posted.error() == "network" || posted.error() == "timeout")) {
        std::this_thread::sleep_for(k_post_pause);
        posted = remote_result_post(*api, cmd->id, body);
    }
    if (!posted) k_log.warn("[program-remote] {}: sonuç gönderilemedi: {}", cmd->id, posted.error());

    const auto code_ptr = body.find("error");
    const OJson code = code_ptr != body.end() ? (*code_ptr)["code"] : OJson(nullptr);
    OJson event = OJson::object();
    event["id"] = cmd->id;
    event["programId"] = cmd->programId;
    event["programName"] = record && record->name ? *record->name : cmd->programId;
    event["method"] = cmd->method;
    event["readOnly"] = plan ? OJson(plan->readOnly) : OJson(nullptr);
    event["fromDeviceId"] = cmd->fromDeviceId ? OJson(*cmd->fromDeviceId) : OJson(nullptr);
    event["fromDeviceName"] =
        cmd->fromDeviceName ? OJson(programs::bridge::text_strip_controls(*cmd->fromDeviceName, 64)) : OJson(nullptr);
    event["ok"] = code.is_null();
    event["code"] = code;
    app.emit_all("program-remote:command", event);

    OJson answer = OJson::object();
    answer["ok"] = code.is_null();
    answer["code"] = code;
    answer["posted"] = posted.has_value();
    return answer;
}

}  // namespace velorn::app::programs::remote
