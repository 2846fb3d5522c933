#pragma once
// What runs of an installed program: its expected places (from its desktop entry), the processes that
// bear its name and whether this user may close them, and the facts that decide a silent update.
// Blocking: run on the blocking pool.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/src/programs/installed/installed.hpp"
#include "platform/include/process_table.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::app::programs::installed {

struct BlockingProcess {
    std::uint32_t pid = 0;
    std::string name;
    bool closable = false;
    std::optional<std::string> reason;
    std::uint64_t start_time = 0;    // not written: with the image, ties the entry to the process read
    std::optional<std::string> exe;  // not written
};

nlohmann::ordered_json blocking_processes_json(const std::vector<BlockingProcess>& list);

// Trimmed, ASCII lower-case, ".exe" appended when missing.
std::string exe_name_normalize(std::string_view name);
// False when `b` is empty; else whether both normalise to the same name.
bool program_same_path(std::string_view a, std::string_view b);

struct InstallDirs {
    std::vector<std::filesystem::path> locations;  // canonical install folders
    std::vector<std::filesystem::path> binaries;   // canonical start executables
    bool user_entry = false;                       // the desktop entry lies in the user's data folder
};

// A desktop id this system accepts: 9 to 129 bytes ending in ".desktop", beginning with an ASCII letter
// or digit, the rest before ".desktop" ASCII letters, digits, ".", "_" and "-".
bool desktop_id_ok(std::string_view id);
// The record's Linux desktop entry, looked up in the XDG data folders: Exec's program is the start
// binary, Path (else Exec's folder) the install folder. Empty for any other record.
InstallDirs program_install_dirs(const Installed& record);

// Whether a process runs the installed program, judged by where its image lies (never by its name): a
// start binary or a file inside an install folder; a file on the FUSE mount of a start binary (an
// AppImage's tree, mounted by its runtime); or any image below a process of those (the tree an
// AppImage's runtime extracted and runs, or what the program started). The user is not checked here.
bool process_runs_program(const platform::ProcessInfo& process, const InstallDirs& dirs);

// The processes named `name` (this process left out), by ascending id, each closable when it runs as
// this user alone and is a process of one of `held` (the groups of the program's processes the
// application started) or runs the program (process_runs_program).
std::vector<BlockingProcess> verify_launch_binary(std::string_view name, const InstallDirs& dirs,
                                                  const std::vector<platform::ProgramGroup>& held = {});
// Whether any process of any user bears the name.
bool process_running(std::string_view name);

struct UpdateFacts {
    std::vector<BlockingProcess> processes;
    bool processKnown = false;
    bool running = false;
    bool perUser = false;
    bool silentCapable = false;
    bool silent = false;
};

bool program_silent_capable(std::string_view platform, bool per_user);
UpdateFacts program_update_facts(const std::optional<Installed>& record, const std::optional<std::string>& platform);

}  // namespace velorn::app::programs::installed
