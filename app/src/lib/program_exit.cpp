#include "app/src/lib/program_exit.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/src/program_ui/process_tables.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::lib {
namespace {

nlohmann::ordered_json load_runtime(const std::filesystem::path& file) {
    auto text = core::fs::read_file(file);
    if (!text) return nlohmann::ordered_json::object();
    auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
    return j.is_discarded() || !j.is_object() ? nlohmann::ordered_json::object() : j;
}

std::set<std::string> login_programs(const nlohmann::ordered_json& runtime) {
    std::set<std::string> out;
    auto it = runtime.find("bgLogin");
    if (it == runtime.end() || !it->is_array()) return out;
    for (const auto& id : *it) {
        if (id.is_string()) out.insert(id.get<std::string>());
    }
    return out;
}

}  // namespace

void program_ui_stop_all(program_ui::ProgramProcesses& tables) {
    auto ui = tables.drain_ui();
    tables.clear_ui_endpoints();
    for (auto& [id, child] : ui) child.reap();  // no grace period for user interfaces
}

void program_bg_on_exit(program_ui::ProgramProcesses& tables, const std::filesystem::path& programs_dir) {
    auto parts = tables.drain_background();
    const auto runtime_file = programs_dir / "runtime.json";
    std::set<std::string> login;
    {
        std::lock_guard lock(tables.runtime_mutex());
        login = login_programs(load_runtime(runtime_file));
    }
    std::vector<std::pair<std::string, program_ui::BackgroundPart>> stop;
    for (auto& [id, part] : parts) {
        if (part.persist && login.contains(id)) {
            if (part.child) part.child->release();  // keeps running without us
            continue;
        }
        stop.emplace_back(id, std::move(part));
    }
    if (stop.empty()) return;
    // Ask every part to quit at once, then end them all.
    if (auto quit = tables.quit_requester()) {
        std::vector<std::thread> asks;
        for (const auto& [id, part] : stop) asks.emplace_back([quit, id = id] { quit(id); });
        for (auto& t : asks) t.join();
    }
    for (auto& [id, part] : stop) {
        if (part.child) {
            part.child->reap();
        } else if (part.pid) {
            program_ui::bg_stop_process(tables, *part.pid);
        }
    }
    std::lock_guard lock(tables.runtime_mutex());
    auto runtime = load_runtime(runtime_file);
    if (auto pids = runtime.find("bgPids"); pids != runtime.end() && pids->is_object()) {
        for (const auto& [id, part] : stop) pids->erase(id);
    }
    (void)core::fs::write_json_pretty(runtime_file, runtime);
}

}  // namespace velorn::app::lib
