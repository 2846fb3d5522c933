#include "app/src/programs/ui/webdata_prune.hpp"

#include <mutex>
#include <set>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::programs::ui {

inline constexpr log::Target k_log{"app_lib::program_ui::webdata"};

namespace fs = std::filesystem;

bool program_webdata_prune_pass(lib::App& app) {
    // Passes take turns: two removing one folder at once each stop at a part the other took first
    // and would both leave the folder behind.
    static std::mutex passes;
    std::lock_guard turn(passes);
    // Read only: a list that does not read now (being replaced by hand, say) is left as it is and the
    // pass is tried again; it never means "nothing installed".
    std::set<std::string> installed;
    {
        auto& list = programs::installed::programs_list(app);
        auto held = list.lock();
        auto text = core::fs::read_state_file(list.file());
        if (!text && text.error().code != "not_found") return false;
        if (text) {  // no file: nothing is installed
            auto j = parse_json(*text);
            if (!j) return false;
            const nlohmann::json* programs = nullptr;
            if (j->is_object() && j->contains("programs")) programs = &(*j)["programs"];
            else if (j->is_array() && !j->empty()) programs = &(*j)[0];
            if (!programs || !programs->is_object()) return false;
            for (const auto& [id, record] : programs->items()) installed.insert(id);
        }
    }
    // Error-code forms only: this runs on a thread of its own, where a throw would end the application.
    std::error_code ec;
    fs::directory_iterator it(programs_folder(app) / "webdata", ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;  // no folder: nothing to do
    bool clean = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        if (installed.contains(name)) continue;
        std::error_code e;
        // A link is removed itself, never followed; remove_all does not follow links inside either.
        if (entry.is_directory(e) && !entry.is_symlink(e)) fs::remove_all(entry.path(), e);
        else fs::remove(entry.path(), e);
        // Gone already (another pass took it, or a part of it) is what was wanted.
        if (e && e != std::errc::no_such_file_or_directory) clean = false;
    }
    // A listing that broke off leaves the rest for the next pass.
    return clean && !ec;
}

void program_webdata_prune(lib::App& app, std::chrono::milliseconds delay) {
    auto thread = NamedThread::spawn("velorn-prog-prune", [app = &app, delay] {
        auto& tables = program_tables(*app);
        if (delay.count() > 0 && !tables.bg_sleep(delay)) return;
        try {
            for (int pass = 1; pass <= 5; ++pass) {
                if (tables.bg_closing() || program_webdata_prune_pass(*app)) return;
                if (!tables.bg_sleep(std::chrono::seconds(2 * pass))) return;
            }
        } catch (const std::exception& e) {
            k_log.warn("[program-ui] web verisi temizliği yarıda kaldı: {}", e.what());
        }
    });
    if (thread) program_tables(app).add_bg_thread(std::move(*thread));
}

}  // namespace velorn::app::programs::ui
