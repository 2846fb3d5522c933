#include "app/src/programs/installed/program_open.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "app/src/programs/installed/list_rules.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "platform/include/child_start.hpp"

namespace velorn::app::programs::installed {
namespace {

namespace fs = std::filesystem;

Error open_error(std::string code, std::string message) { return Error{std::move(code), {}, std::move(message), 0}; }

// The install folder and start binary from the record's desktop entry.
Result<std::pair<fs::path, fs::path>> linux_launch(const Installed& record) {
    const auto dirs = program_install_dirs(record);
    if (program_platform_os(record.platform) != "linux" || dirs.binaries.empty())
        return fail(open_error("no_launch", "Programın bu sistem için başlatma bilgisi yok (programı yeniden kur)"));
    const auto bin = dirs.binaries.front();
    const auto folder = dirs.locations.empty() ? bin.parent_path() : dirs.locations.front();
    return std::pair{folder, bin};
}

// Starts the binary in its folder as a process of its own session, not a child of this one.
Result<> start_detached(const fs::path& folder, const fs::path& bin) {
    struct stat st {};
    if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(open_error("launch_failed", "Programın exe dosyası bulunamadı"));
    auto started = platform::start_child(
        {.exe = "/usr/bin/setsid", .args = {"--fork", bin.string()}, .cwd = folder.string()});
    if (!started) return fail(open_error("launch_failed", started.error().text()));
    const pid_t pid = *started;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(open_error("launch_failed", "Programın exe dosyası bulunamadı"));
    return {};
}

Result<> confirm_open(lib::App& app, const std::string& caller_id, const std::string& caller_name,
                      const Installed& record) {
    auto& list = programs_list(app);
    {
        auto held = list.lock();
        auto loaded = list.load_locked();
        auto it = loaded.store.openAllowed.find(record.id);
        if (it != loaded.store.openAllowed.end() && it->second == caller_id) return {};
    }
    const std::string program = record.name.value_or(record.id);
    // The caller's name is its manifest's, which may hold line feeds: shown as program names are.
    const std::string caller = program_name_clean(caller_name);
    confirm::ConfirmTexts texts;
    texts.title = std::string(lib::ui_text("Program açılsın mı?", "Open program?"));
    texts.body = fmt::format(fmt::runtime(lib::ui_text("“{}” bu cihazda kurulu “{}” programını açmak istiyor.",
                                                       "“{}” wants to open the program “{}” installed on this device.")),
                             caller, program) +
                 "\n\n" +
                 std::string(lib::ui_text(
                     "İzin verirsen bu uygulama programı bir daha sormadan açabilir. Programı kaldırınca ya da "
                     "yeniden kurunca yeniden sorulur.",
                     "If you allow it, this app can open the program again without asking. You can reset this by "
                     "reinstalling or removing the program."));
    texts.confirm = std::string(lib::ui_text("İzin ver ve aç", "Allow and open"));
    texts.cancel = std::string(lib::ui_text("İzin verme", "Don't allow"));
    const auto answer = confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(120)).join();
    if (!answer || !*answer) return fail(open_error("cancelled", "Kullanıcı izin vermedi"));
    auto held = list.lock();
    auto loaded = list.load_locked();
    loaded.store.openAllowed[record.id] = caller_id;
    if (auto saved = list.save_locked(loaded.store); !saved) return fail(open_error("error", saved.error().text()));
    return {};
}

}  // namespace

bool OpenRate::allow(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard held(m_mutex);
    auto it = m_last.find(key);
    if (it != m_last.end() && (now < it->second || now - it->second < std::chrono::milliseconds(1500))) return false;
    m_last[key] = now;
    return true;
}

Result<> companion_open_program(lib::App& app, const Installed& record, const std::string& caller_id,
                                const std::string& caller_name) {
    const bool embedded = record.ui && !(record.runMode && *record.runMode == "external") &&
                          program_platform_os(record.platform) == "linux";
    if (embedded) {
        VL_TRY(confirm_open(app, caller_id, caller_name, record));
        if (auto shown = programs::ui::program_ui_show(app, record); !shown) return fail(open_error(shown.error().code, shown.error().text()));
        return {};
    }
    auto launch = VL_TRY(linux_launch(record));
    VL_TRY(confirm_open(app, caller_id, caller_name, record));
    return start_detached(launch.first, launch.second);
}

Result<> companion_home_launch(lib::App& app, const std::string& id) {
    if (!programs_state(app).open_rate().allow("home:launch", app.clock().now()))
        return fail(open_error("rate_limited", "rate_limited"));
    auto record = programs_list(app).get(id);
    if (!record) return fail(open_error("not_installed", "not_installed"));
    return companion_open_program(app, *record, "home:launch",
                                  std::string(lib::ui_text("Velorn ana sayfa", "Velorn home")));
}

}  // namespace velorn::app::programs::installed
