#include "app/src/ext/bridge/methods/programs.hpp"

#include "app/src/ext/bridge/methods/service.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/programs/installed/companion.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

BridgeError bridge_error_from(const Error& e) {
    return BridgeError{e.code, e.user_text.empty() ? e.text() : e.user_text, std::nullopt, std::nullopt};
}

programs::installed::CompanionCaller caller_of(const BridgeCall& call, const InstallEntry& entry) {
    programs::installed::CompanionCaller c;
    c.extension_id = entry.id;
    c.has_manifest = entry.manifest.has_value();
    if (entry.manifest) {
        c.name = entry.manifest->name;
        c.companion_of = entry.manifest->companion_of;
    }
    c.is_copy = entry.copy_of.has_value();
    c.background = call.background;
    return c;
}

// The operating system of a platform tag ("linux-x86_64" -> "linux"), when known.
std::optional<std::string> platform_os(std::string_view platform) {
    const auto os = platform.substr(0, platform.find('-'));
    for (std::string_view known : {"linux", "macos", "windows", "android"})
        if (os == known) return std::string(os);
    return std::nullopt;
}

BridgeOutcome program_call(lib::App& app, const programs::installed::CompanionCaller& caller, const std::string& method,
                           const OJson& params, bool gesture) {
    auto status = programs::installed::companion_program_status(app, caller);
    if (!status) {
        auto e = bridge_error_from(status.error());
        e.code = e.code == "not_companion" ? "not_authorized" : "bridge_unavailable";
        return std::unexpected(std::move(e));
    }
    if (!*status) return bridge_fail("bridge_unavailable", "Program bu cihazda kurulu değil");
    const auto& record = **status;
    if (platform_os(record.platform) != "linux") return bridge_fail("bridge_unavailable", "Kurulu paket bu sisteme ait değil");
    if (!record.bridge || record.bridge->is_null())
        return bridge_fail("bridge_unavailable", "Programın köprüsü yok (compat.bridge; programı güncelle ya da yeniden kur)");
    auto door = app.states().get<ExtProgramBridge>();
    if (!door || !door->call) return std::unexpected(bridge_unsupported("programs.call", "program köprüsü"));
    return door->call(app, record, method, params, caller.background, gesture);
}

}  // namespace

bool program_method_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool program_call_gesture(ExtState& state, const BridgeCall& call) {
    if (call.background || !call.args.is_object()) return false;
    const auto g = call.args.find("__gesture");
    if (g == call.args.end() || !g->is_boolean() || !g->get<bool>()) return false;
    const auto o = call.args.find("__owner");
    const std::string owner = o != call.args.end() && o->is_string() ? o->get<std::string>() : std::string();
    std::lock_guard lock(state.mutex);
    const auto it = state.frames.find(owner);
    return it != state.frames.end() && it->second.ext_id == call.ext_id && it->second.visible;
}

void ext_programs_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    lib::App* a = &app;
    auto caller = caller_of(call, entry);
    if (call.method == "programs.status" || call.method == "programs.open") {
        const bool open = call.method == "programs.open";
        // Either may ask the store at the service: one of the extension's places there.
        ext_server_answer_blocking(entry.id, [a, caller, open]() -> BridgeOutcome {
            auto r = open ? programs::installed::companion_method_open(*a, caller) : programs::installed::companion_method_status(*a, caller);
            if (!r) return std::unexpected(bridge_error_from(r.error()));
            return std::move(*r);
        }, std::move(done));
        return;
    }
    const auto m = call.args.is_object() ? call.args.find("method") : call.args.end();
    if (m == call.args.end() || !m->is_string() || !program_method_name_ok(m->get_ref<const std::string&>())) {
        done.set(bridge_fail("method_not_allowed", "yöntem adı geçersiz"));
        return;
    }
    const bool gesture = program_call_gesture(*app.states().get<ExtState>(), call);
    OJson params = call.args.contains("params") ? call.args["params"] : OJson(nullptr);
    bridge_answer_blocking([a, caller, method = m->get<std::string>(), params = std::move(params), gesture] {
        return program_call(*a, caller, method, params, gesture);
    }, std::move(done));
}

}  // namespace velorn::app::ext
