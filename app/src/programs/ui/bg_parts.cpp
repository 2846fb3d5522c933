#include "app/src/programs/ui/bg_parts.hpp"

#include <cstdio>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "app/src/programs/installed/installed_list.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
inline constexpr log::Target k_log{"app_lib::program_ui::bg"};

std::optional<programs::installed::Installed> bg_record(lib::App& app, const std::string& id) {
    auto record = programs::installed::programs_list(app).get(id);
    if (!record || !bg_available(*record)) return std::nullopt;
    return record;
}

}  // namespace

EnvPairs bg_env(const programs::installed::Installed& record, bool with_token) {
    auto env = program_device_env();
    if (!with_token) return env;
    if (record.bridge && record.bridge->is_object()) {
        const auto& b = *record.bridge;
        auto is = [&](const char* key, const char* value) {
            auto it = b.find(key);
            return it != b.end() && it->is_string() && it->get<std::string>() == value;
        };
        // The env handshake is also the default of an endpoint given by its port.
        const bool env_handshake = is("handshake", "env") || (!b.contains("handshake") && b.contains("port") && !b["port"].is_null());
        if (is("source", "background") && is("transport", "http") && env_handshake)
            env.emplace_back("VELORN_UI_TOKEN", ui_token_for(record.id));
    }
    return env;
}

BgPid bg_pid_record(const ProgramChild& child, const fs::path& exe) {
    BgPid p{static_cast<std::uint32_t>(child.pid()), exe.string(), child.start_time(), std::nullopt, std::nullopt};
    if (child.group().kind == platform::ProgramGroup::Kind::Cgroup) p.cgroup = child.group().cgroup;
    if (auto boot = platform::boot_id()) p.boot = *boot;
    return p;
}

namespace {

void record_pid(lib::App& app, const std::string& id, const ProgramChild& child, const fs::path& exe) {
    auto r = runtime_update(program_tables(app), programs_folder(app),
                            [&](RtStore& rt) { rt.bgPids[id] = bg_pid_record(child, exe); });
    if (!r) k_log.warn("[program-bg] {}: runtime.json yazılamadı: {}", id, r.error().text());
}

// Whether the entry of `id` is still the one a supervisor of `generation` watches.
bool bg_entry_is(std::map<std::string, BackgroundPart>& table, const std::string& id, std::uint64_t generation) {
    auto it = table.find(id);
    return it != table.end() && !it->second.stopping && it->second.generation == generation;
}

void bg_supervise(lib::App* app_ptr, std::string id, std::uint64_t generation) {
    auto& app = *app_ptr;
    auto& tables = program_tables(app);
    for (;;) {
        if (!tables.bg_sleep(tables.bg_timing().poll)) return;
        enum class Look { Gone, Runs, Ended } look = Look::Gone;
        tables.with_background([&](auto& table) {
            if (!bg_entry_is(table, id, generation)) return;
            auto& child = table.at(id).child;
            look = child && child->running() ? Look::Runs : Look::Ended;
        });
        if (look == Look::Gone) return;
        if (look == Look::Runs) continue;

        std::optional<ProgramChild> dead;
        bool granted = false;
        const auto now = app.clock().now();
        look = Look::Gone;
        tables.with_background([&](auto& table) {
            if (!bg_entry_is(table, id, generation)) return;
            auto& entry = table.at(id);
            dead = std::move(entry.child);
            entry.child.reset();
            granted = restart_budget_take(entry.restarts, now);
            if (!granted) entry.failed = true;
            look = Look::Ended;
        });
        if (dead) dead->reap();  // ended: only collected
        if (look != Look::Ended) return;
        if (!granted) {
            k_log.warn("[program-bg] {}: 10 dakikada {} kez çöktü, yeniden başlatılmıyor", id, 3);
            emit_program_bg_state(app, id, "failed");
            return;
        }
        if (!tables.bg_sleep(tables.bg_timing().restart_delay)) return;
        if (!runtime_load(tables, programs_folder(app)).bgOn.contains(id)) return;
        bool current = false;
        tables.with_background([&](auto& table) { current = bg_entry_is(table, id, generation); });
        if (!current) return;
        auto record = bg_record(app, id);
        if (!record) return;
        const bool persist = record->background->persist;
        const bool keep = persist && runtime_load(tables, programs_folder(app)).bgLogin.contains(id);
        auto launched = program_process_launch(*record, record->background->args, bg_env(*record, true), !keep);
        if (!launched) {
            k_log.warn("[program-bg] {}: yeniden başlatılamadı: {}", id, launched.error().text());
            tables.with_background([&](auto& table) {
                if (bg_entry_is(table, id, generation)) table.at(id).failed = true;
            });
            emit_program_bg_state(app, id, "failed");
            return;
        }
        if (persist) record_pid(app, id, launched->process, launched->exe);
        std::optional<ProgramChild> stale;
        tables.with_background([&](auto& table) {
            if (bg_entry_is(table, id, generation)) {
                table.at(id).child = std::move(launched->process);
                table.at(id).untied = keep;
            } else {
                stale = std::move(launched->process);
            }
        });
        if (stale) {
            // A stop took the entry while this process was starting: it must not outlive the stop.
            stale->reap();
            return;
        }
        k_log.info("[program-bg] {}: yeniden başlatıldı", id);
    }
}

void bg_supervisor_spawn(lib::App& app, const std::string& id, std::uint64_t generation) {
    auto thread = NamedThread::spawn("velorn-prog-bg", [app = &app, id, generation] { bg_supervise(app, id, generation); });
    if (!thread) {
        k_log.warn("[program-bg] {}: gözetici başlatılamadı: {}", id, thread.error().text());
        return;
    }
    program_tables(app).add_bg_thread(std::move(*thread));
}

// Puts an adopted process into a fresh entry of its own and starts its supervisor.
void bg_adopted(lib::App& app, const std::string& id, ProgramChild child) {
    auto& tables = program_tables(app);
    const auto generation = tables.next_generation();
    std::optional<ProgramChild> replaced;
    tables.with_background([&](auto& table) {
        auto& entry = table[id];
        if (entry.child) replaced = std::move(entry.child);
        entry = BackgroundPart{};
        entry.child = std::move(child);
        entry.persist = true;
        entry.untied = true;  // it outlived an earlier run already
        entry.generation = generation;
    });
    if (replaced) replaced->reap();
    bg_supervisor_spawn(app, id, generation);
}

}  // namespace

bool restart_budget_take(RestartTimes& restarts, steady_clock::time_point now) {
    while (!restarts.empty()) {
        const auto age = now > restarts.front()
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - restarts.front()).count()
                             : 0;
        if (age < 600) break;
        restarts.pop_front();
    }
    if (restarts.size() >= 3) return false;
    restarts.push_back(now);
    return true;
}

fs::path programs_folder(lib::App& app) { return programs::installed::programs_list(app).programs_dir(); }

ProgramProcesses& program_tables(lib::App& app) {
    auto tables = app.states().get<ProgramProcesses>();
    if (!tables) {
        app.states().manage(std::make_shared<ProgramProcesses>());
        tables = app.states().get<ProgramProcesses>();
    }
    return *tables;
}

bool bg_available(const programs::installed::Installed& record) {
    return record.background && programs::installed::program_platform_os(record.platform) == "linux";
}

void emit_program_bg_state(lib::App& app, const std::string& id, const std::string& state) {
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["state"] = state;
    app.emit_all("program-bg:state", payload);
}

Result<> bg_start(lib::App& app, const programs::installed::Installed& record) {
    if (!bg_available(record)) return fail("no_background");
    auto& tables = program_tables(app);
    const auto& spec = *record.background;
    const bool keep = spec.persist && runtime_load(tables, programs_folder(app)).bgLogin.contains(record.id);
    auto launched = VL_TRY(program_process_launch(record, spec.args, bg_env(record, true), !keep));
    if (spec.persist) record_pid(app, record.id, launched.process, launched.exe);
    const auto generation = tables.next_generation();
    std::optional<ProgramChild> replaced;
    tables.with_background([&](auto& table) {
        auto& entry = table[record.id];
        if (entry.child) replaced = std::move(entry.child);
        entry.child = std::move(launched.process);
        entry.failed = false;
        entry.stopping = false;
        entry.persist = spec.persist;
        entry.untied = keep;
        entry.generation = generation;
    });
    // The process it replaces (one left of a failed run) goes with all it started.
    if (replaced) replaced->reap();
    bg_supervisor_spawn(app, record.id, generation);
    emit_program_bg_state(app, record.id, "running");
    return {};
}

bool bg_stop_program(lib::App& app, const std::string& id) {
    auto& tables = program_tables(app);
    std::optional<BackgroundPart> part;
    tables.with_background([&](auto& table) {
        auto node = table.extract(id);
        if (node.empty()) return;
        node.mapped().stopping = true;
        part = std::move(node.mapped());
    });
    if (!part) return false;
    const bool was_running = part->child && part->child->running();
    if (part->child) part->child->reap();
    auto r = runtime_update(tables, programs_folder(app), [&](RtStore& rt) { rt.bgPids.erase(id); });
    if (!r) k_log.warn("[program-bg] {}: runtime.json yazılamadı: {}", id, r.error().text());
    emit_program_bg_state(app, id, "stopped");
    return was_running;
}

bool bg_part_running(lib::App& app, const std::string& id) {
    bool running = false;
    program_tables(app).with_background([&](auto& table) {
        auto it = table.find(id);
        running = it != table.end() && !it->second.stopping && it->second.child && it->second.child->running();
    });
    return running;
}

bool bg_restart(lib::App& app, const programs::installed::Installed& record) {
    auto& tables = program_tables(app);
    std::optional<RestartTimes> kept;
    std::optional<ProgramChild> old;
    tables.with_background([&](auto& table) {
        auto node = table.extract(record.id);
        if (node.empty()) return;
        kept = std::move(node.mapped().restarts);
        old = std::move(node.mapped().child);
    });
    if (old) old->reap();
    const bool started = bg_start(app, record).has_value();
    if (kept) {
        tables.with_background([&](auto& table) {
            if (auto it = table.find(record.id); it != table.end()) it->second.restarts = std::move(*kept);
        });
    }
    return started;
}

bool bg_part_untied(lib::App& app, const std::string& id) {
    bool untied = false;
    program_tables(app).with_background([&](auto& table) {
        auto it = table.find(id);
        untied = it != table.end() && it->second.untied;
    });
    return untied;
}

std::uint32_t bg_part_pid(lib::App& app, const std::string& id) {
    std::uint32_t pid = 0;
    program_tables(app).with_background([&](auto& table) {
        auto it = table.find(id);
        if (it != table.end() && it->second.child && it->second.child->running())
            pid = static_cast<std::uint32_t>(it->second.child->pid());
    });
    return pid;
}

std::optional<platform::ProgramGroup> bg_part_group(lib::App& app, const std::string& id) {
    std::optional<platform::ProgramGroup> group;
    program_tables(app).with_background([&](auto& table) {
        auto it = table.find(id);
        if (it != table.end() && it->second.child && it->second.child->running()) group = it->second.child->group();
    });
    return group;
}

bool bg_restart_for_bridge(lib::App& app, const std::string& id) {
    auto& tables = program_tables(app);
    const auto rt = runtime_load(tables, programs_folder(app));
    if (!rt.bgOn.contains(id) || !rt.bgOk.contains(id) || bg_is_elevated()) return false;
    auto record = bg_record(app, id);
    if (!record) return false;
    enum class Do { Start, Refuse, Runs, Wait } what = Do::Start;
    const auto now = app.clock().now();
    tables.with_background([&](auto& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        auto& e = it->second;
        if (e.stopping) what = Do::Refuse;
        else if (e.child && e.child->running()) what = Do::Runs;
        else if (e.failed) what = restart_budget_take(e.restarts, now) ? Do::Start : Do::Refuse;
        else what = Do::Wait;
    });
    if (what == Do::Refuse) return false;
    if (what == Do::Runs) return true;
    emit_program_bg_state(app, id, "restarting");
    if (what == Do::Start) {
        k_log.info("[program-bg] {}: köprü için yeniden başlatılıyor", id);
        return bg_restart(app, *record);
    }
    // The supervisor is about to restart it.
    for (int i = 0; i < 25; ++i) {
        if (bg_part_running(app, id)) return true;
        if (!tables.bg_sleep(std::chrono::milliseconds(200))) return false;
    }
    return bg_part_running(app, id);
}

bool bg_start_for_remote(lib::App& app, const std::string& id) {
    auto& tables = program_tables(app);
    const auto rt = runtime_load(tables, programs_folder(app));
    if (!rt.bgOk.contains(id) || bg_is_elevated()) return false;
    if (rt.bgOn.contains(id)) return bg_restart_for_bridge(app, id);
    if (bg_part_running(app, id)) return true;
    auto record = bg_record(app, id);
    if (!record) return false;
    bool granted = false;
    const auto now = app.clock().now();
    tables.with_background([&](auto& table) {
        auto [it, made] = table.try_emplace(id);
        if (made) it->second.persist = record->background->persist;
        if (!it->second.stopping) granted = restart_budget_take(it->second.restarts, now);
    });
    if (!granted) return false;
    k_log.info("[program-bg] {}: başka cihazdan gelen komut için başlatılıyor", id);
    return bg_restart(app, *record);
}

nlohmann::ordered_json program_bg_status(lib::App& app, const std::string& id) {
    auto record = programs::installed::programs_list(app).get(id);
    auto& tables = program_tables(app);
    const auto rt = runtime_load(tables, programs_folder(app));
    bool running = false, failed = false;
    tables.with_background([&](auto& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        running = it->second.child && it->second.child->running();
        failed = it->second.failed;
    });
    const bool available = record && bg_available(*record);
    nlohmann::ordered_json o;
    o["available"] = available;
    o["persist"] = available && record->background->persist;
    o["allowed"] = rt.bgOk.contains(id);
    o["enabled"] = rt.bgOn.contains(id);
    o["running"] = running;
    o["failed"] = failed;
    o["login"] = rt.bgLogin.contains(id);
    return o;
}

std::optional<ProgramChild> bg_adopt_recorded(const programs::installed::Installed& record, const BgPid& recorded) {
    // Only what the record proves: the process it names, started at the recorded time in this boot,
    // from this program's verified start executable, still in the group it was started in.
    if (!recorded.start_time || !recorded.boot || recorded.pid <= 1) return std::nullopt;
    if (platform::boot_id() != recorded.boot) return std::nullopt;
    auto exe = program_launch_exe(record);
    if (!exe || recorded.path != exe->exe.string()) return std::nullopt;
    auto now = platform::process_info(recorded.pid);
    if (!now || !now->exe || !now->same_user || now->start_time != *recorded.start_time) return std::nullopt;
    platform::ProgramGroup group;
    group.leader = recorded.pid;
    group.leader_start = now->start_time;
    if (recorded.cgroup) {
        group.kind = platform::ProgramGroup::Kind::Cgroup;
        group.cgroup = *recorded.cgroup;
        if (!platform::program_group_contains(group, recorded.pid)) return std::nullopt;
    }
    auto held = platform::HeldProcess::open(*now);  // checked again once held
    if (!held) return std::nullopt;
    return ProgramChild(std::move(*held), false, now->start_time, std::move(group));
}

void bg_startup_pass(lib::App& app) {
    auto& tables = program_tables(app);
    if (bg_is_elevated()) {
        k_log.warn("[program-bg] yönetici/root olarak çalışılıyor: arka plan parçaları başlatılmaz");
        return;
    }
    const auto rt = runtime_load(tables, programs_folder(app));
    std::set<std::string> stale, gone;
    for (const auto& id : rt.bgOn) {
        if (tables.bg_closing()) return;
        auto record = programs::installed::programs_list(app).get(id);
        if (!record || !bg_available(*record) || !rt.bgOk.contains(id)) {
            stale.insert(id);
            continue;
        }
        if (tables.has_background(id)) continue;  // the user started it meanwhile
        const bool persist = record->background->persist;
        if (auto recorded = rt.bgPids.find(id); persist && recorded != rt.bgPids.end()) {
            if (auto child = bg_adopt_recorded(*record, recorded->second)) {
                const auto pid = child->pid();
                bg_adopted(app, id, std::move(*child));
                k_log.info("[program-bg] {}: kaydı tutan süreç sahiplenildi ({})", id, pid);
                continue;
            }
        }
        if (auto r = bg_start(app, *record); !r) k_log.warn("[program-bg] {}: başlatılamadı: {}", id, r.error().text());
    }
    std::set<std::string> candidates = rt.uiOk;
    candidates.insert(rt.bgOk.begin(), rt.bgOk.end());
    for (const auto& id : candidates)
        if (!programs::installed::programs_list(app).get(id)) gone.insert(id);
    if (stale.empty() && gone.empty()) return;
    auto r = runtime_update(tables, programs_folder(app), [&](RtStore& s) {
        for (const auto& id : stale) {
            s.bgOn.erase(id);
            s.bgPids.erase(id);
        }
        for (const auto& id : gone) {
            s.uiOk.erase(id);
            s.bgOk.erase(id);
            s.bgOn.erase(id);
            s.bgPids.erase(id);
        }
    });
    if (!r) k_log.warn("[program-bg] runtime.json yazılamadı: {}", r.error().text());
}

int bg_login_start(const fs::path& programs_dir, const std::string& id) {
    programs::installed::InstalledList list(programs_dir);
    auto record = list.get(id);
    if (!record || !bg_available(*record) || !record->background->persist) {
        std::fprintf(stderr, "[velorn] %s: açılışta başlayacak arka plan parçası yok\n", id.c_str());
        return 1;
    }
    ProgramProcesses tables;  // for its runtime lock; the file itself is locked against the application
    const auto rt = runtime_load(tables, programs_dir);
    if (!rt.bgOk.contains(id) || !rt.bgOn.contains(id) || !rt.bgLogin.contains(id)) return 0;
    if (auto recorded = rt.bgPids.find(id); recorded != rt.bgPids.end()) {
        // The part an earlier run left running still runs.
        if (auto running = bg_adopt_recorded(*record, recorded->second)) {
            running->release();
            return 0;
        }
    }
    // No token: only the application that adopts the part could check it, and it never saw this one.
    auto launched = program_process_launch(*record, record->background->args, bg_env(*record, false), false);
    if (!launched) {
        std::fprintf(stderr, "[velorn] %s: arka plan parçası başlatılamadı: %s\n", id.c_str(),
                     launched.error().text().c_str());
        return 1;
    }
    auto saved = runtime_update(tables, programs_dir,
                                [&](RtStore& s) { s.bgPids[id] = bg_pid_record(launched->process, launched->exe); });
    launched->process.release();  // it runs on after this process
    if (!saved) {
        std::fprintf(stderr, "[velorn] %s: runtime.json yazılamadı: %s\n", id.c_str(), saved.error().text().c_str());
        return 1;
    }
    return 0;
}

void bg_startup_start(lib::App& app) {
    auto thread = NamedThread::spawn("velorn-prog-bg-start", [app = &app] {
        auto& tables = program_tables(*app);
        if (tables.bg_sleep(tables.bg_timing().startup_delay)) bg_startup_pass(*app);
    });
    if (thread) program_tables(app).add_bg_thread(std::move(*thread));
}

}  // namespace velorn::app::programs::ui
