// Whether an installed program can be launched and runs, what blocks its update, the system's facts
// for choosing a package, and the service address packages come from.

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "app/src/lib/command_register.hpp"
#include "app/src/programs/installed/commands.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "app/src/programs/installed/program_close.hpp"
#include "app/src/programs/installed/program_open.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/programs/installed/run_state.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::programs::installed {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::ReplyJson;

// The record can be started on this system: its Linux desktop entry names a start binary.
bool linux_launch_usable(const Installed& r) {
    return program_platform_os(r.platform) == "linux" && !program_install_dirs(r).binaries.empty();
}

// The jobs are made outside coroutines: g++ 12 miscompiles captures of lambdas made inside them.
boost::asio::awaitable<CommandResult> home_status(CommandContext& ctx, std::string id) {
    auto& app = ctx.app();
    return lib::run_blocking([&app, id]() -> CommandResult {
        ReplyJson out;
        auto record = programs_list(app).get(id);
        if (!record) {
            out["installed"] = false;
            out["canLaunch"] = false;
            out["running"] = false;
            out["version"] = nullptr;
            out["external"] = false;
            return out;
        }
        const bool external = record->runMode && *record->runMode == "external";
        bool can_launch = linux_launch_usable(*record);
        if (!can_launch && record->ui && !external) can_launch = program_platform_os(record->platform) == "linux";
        out["installed"] = true;
        out["canLaunch"] = can_launch;
        out["running"] = process_name_usable(record->processName) && process_running(*record->processName);
        out["version"] = record->version;
        out["external"] = external;
        return out;
    });
}

boost::asio::awaitable<CommandResult> status_all(CommandContext& ctx) {
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(Error::message("forbidden")); });
    auto& app = ctx.app();
    return lib::run_blocking([&app]() -> CommandResult {
        auto running = programs_running_map(app);
        if (!running) return std::unexpected(running.error());
        auto out = ReplyJson::object();
        for (const auto& [id, on] : *running) out[id] = on;
        return out;
    });
}

boost::asio::awaitable<CommandResult> status(CommandContext& ctx, std::string id) {
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(Error::message("forbidden")); });
    auto& app = ctx.app();
    return lib::run_blocking([&app, id]() -> CommandResult {
        const auto s = program_run_state(app, id);
        ReplyJson out;
        out["running"] = s.running;
        out["ui"] = s.ui;
        out["background"] = s.background;
        out["processes"] = blocking_processes_json(s.processes);
        return out;
    });
}

boost::asio::awaitable<CommandResult> update_info(CommandContext& ctx, std::string id,
                                                  std::optional<std::string> platform) {
    auto& app = ctx.app();
    return lib::run_blocking([&app, id, platform]() -> CommandResult {
        auto record = programs_list(app).get(id);
        const auto f = program_update_facts(record, platform);
        ReplyJson out;
        if (platform) out["platform"] = *platform;
        else if (record) out["platform"] = record->platform;
        else out["platform"] = nullptr;
        out["processKnown"] = f.processKnown;
        out["running"] = f.running;
        out["perUser"] = f.perUser;
        out["silentCapable"] = f.silentCapable;
        out["silent"] = f.silent;
        out["processes"] = blocking_processes_json(f.processes);
        return out;
    });
}

boost::asio::awaitable<CommandResult> close(CommandContext& ctx, std::string id, bool force) {
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(Error::message("forbidden")); });
    return lib::run_blocking([&app = ctx.app(), id, force]() -> CommandResult {
        auto r = program_close_run(app, id, force);
        if (!r) return std::unexpected(r.error());
        return ReplyJson(close_result_json(*r));
    });
}

boost::asio::awaitable<CommandResult> stop(CommandContext& ctx, std::string id) {
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(Error::message("forbidden")); });
    return lib::run_blocking([&app = ctx.app(), id]() -> CommandResult {
        auto r = program_stop_run(app, id);
        if (!r) return std::unexpected(r.error());
        return ReplyJson(close_result_json(*r));
    });
}

boost::asio::awaitable<CommandResult> home_open(CommandContext& ctx, std::string id) {
    return lib::run_blocking([&app = ctx.app(), id]() -> CommandResult {
        if (auto opened = companion_home_launch(app, id); !opened) return fail(Error::message(opened.error().code));
        return ReplyJson(nullptr);
    });
}

// Removing a program is its own installer's or the user's business; the application removes nothing.
boost::asio::awaitable<CommandResult> uninstall(CommandContext& ctx, std::string id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([main, id]() -> CommandResult {
        if (!main) return fail(Error::message("forbidden"));
        if (!core::ext::program_id_ok(id)) return fail(Error::message("bad_id"));
        return fail(Error::message("unsupported"));
    });
}

// KEY=value lines of os-release, unquoted.
std::map<std::string, std::string> os_release() {
    std::map<std::string, std::string> out;
    std::ifstream in("/etc/os-release");
    if (!in) in.open("/usr/lib/os-release");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.starts_with("#")) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        out[line.substr(0, eq)] = v;
    }
    return out;
}

CommandResult os_facts(CommandContext&) {
    const auto rel = os_release();
    auto get = [&](const char* k) -> ReplyJson {
        auto it = rel.find(k);
        return it == rel.end() || it->second.empty() ? ReplyJson(nullptr) : ReplyJson(it->second);
    };
    struct utsname u {};
    ::uname(&u);
    std::string arch = u.machine;
    if (arch == "amd64") arch = "x86_64";
    ReplyJson out;
    out["os"] = "linux";
    out["arch"] = arch;
    out["linuxPkg"] = "appimage";
    out["compatArch"] = arch;
    out["osVersion"] = std::string(u.release);
    out["distro"] = get("ID");
    out["distroVersion"] = get("VERSION_ID");
    auto like = ReplyJson::array();
    if (auto it = rel.find("ID_LIKE"); it != rel.end()) {
        std::size_t s = 0;
        while (s < it->second.size()) {
            auto e = it->second.find(' ', s);
            if (e == std::string::npos) e = it->second.size();
            if (e > s) like.push_back(it->second.substr(s, e - s));
            s = e + 1;
        }
    }
    out["distroLike"] = std::move(like);
    out["glibc"] = std::string(gnu_get_libc_version());
    return out;
}

CommandResult init(CommandContext& ctx, std::string api) {
    while (!api.empty() && api.back() == '/') api.pop_back();
    if (!core::sync::is_service_host(api)) return fail(Error::message("izin verilmeyen sunucu"));
    programs_state(ctx.app()).set_server_base(std::move(api));
    return ReplyJson(nullptr);
}

}  // namespace

ProgramsState& programs_state(lib::App& app) {
    if (auto s = app.states().get<ProgramsState>()) return *s;
    app.states().manage(std::make_shared<ProgramsState>(app.dirs().data / "programs"));
    return *app.states().get<ProgramsState>();
}

void register_status_commands(lib::CommandTable& t) {
    lib::add_async(t, "program_home_status", home_status, arg<std::string>("id"));
    lib::add_async(t, "program_status_all", status_all);
    lib::add_async(t, "program_status", status, arg<std::string>("id"));
    lib::add_async(t, "program_update_info", update_info, arg<std::string>("id"),
                   arg<std::optional<std::string>>("platform"));
    lib::add_async(t, "program_close", close, arg<std::string>("id"), arg<bool>("force"));
    lib::add_async(t, "program_stop", stop, arg<std::string>("id"));
    lib::add_async(t, "program_home_open", home_open, arg<std::string>("id"));
    lib::add_async(t, "program_uninstall", uninstall, arg<std::string>("id"));
    lib::add_sync(t, "program_os", os_facts);
    lib::add_sync(t, "program_init", init, arg<std::string>("api"));
}

void register_programs_commands(lib::CommandTable& t) {
    register_list_commands(t);
    register_status_commands(t);
    register_package_commands(t);
}

}  // namespace velorn::app::programs::installed
