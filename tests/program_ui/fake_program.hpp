#pragma once
// An installed program for the tests: a real AppImage ("fakeprog", its AppRun a copy of dash or of
// Python) in its own install folder, found through its desktop entry, whose background part (and UI)
// runs the script it is given. The script's standard streams are /dev/null; it reports through files
// of its folder (its working folder), and blocks on the folder's "hold" FIFO until the test writes a
// line there (the process then "crashes" with status 3). The image runs from its extracted tree
// (APPIMAGE_EXTRACT_AND_RUN=1 while the fixture lives) or, on the FUSE road, from its mount.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/src/programs/installed/installed.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {

class FakeProgram {
  public:
    // `id` names the desktop entry and the folder; XDG_DATA_HOME points into the fixture while it lives.
    enum class Kind { Shell, PythonUi };
    enum class Road { Extract, Fuse };
    // Shell: AppRun is dash. PythonUi: AppRun is Python, and the image holds fake_ui.py.
    explicit FakeProgram(std::string id = "acme.tool", Kind kind = Kind::Shell, Road road = Road::Extract);
    ~FakeProgram();

    const std::filesystem::path& folder() const { return m_folder; }
    // The installed image.
    std::filesystem::path exe() const { return m_folder / "fakeprog"; }
    // The arguments that run fake_ui.py inside the image with `args` after it.
    static std::vector<std::string> ui_args(const std::vector<std::string>& args);
    // The record of a UI program whose server is started with `args` (after fake_ui.py) or never.
    nlohmann::json ui_record(const nlohmann::json& endpoint, const std::optional<std::vector<std::string>>& args) const;
    const std::string& id() const { return m_id; }

    // Reports "<pid> <VELORN_DEVICE_ID or -> <VELORN_UI_TOKEN or -> <pgid>" to "report", then blocks.
    static std::string part_script();
    nlohmann::json record(bool persist = false, const nlohmann::json& extra = nlohmann::json::object()) const;
    app::programs::installed::Installed installed(bool persist = false) const;
    // Writes installed.json with this program into `programs_dir`.
    void install_into(const std::filesystem::path& programs_dir, bool persist = false,
                      const nlohmann::json& extra = nlohmann::json::object()) const;

    // Replaces installed.json in `programs_dir` in one step, as the application writes it (the
    // application's own threads may read it at any moment).
    static void write_installed(const std::filesystem::path& programs_dir, const nlohmann::json& programs);

    // The lines written to "report" so far.
    std::vector<std::string> reports() const;
    // Lets one blocked process of the program end (status 3).
    void crash_one() const;

  private:
    std::string m_id;
    TempDir m_root;
    std::filesystem::path m_folder;
    std::string m_old_data_home;
    std::optional<std::string> m_old_extract;
};

// Whether a process with this id exists and has not ended (zombies count as ended).
bool process_alive(pid_t pid);

}  // namespace velorn::test
