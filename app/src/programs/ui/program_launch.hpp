#pragma once
// Starting an installed program's processes (its UI server or background part): the verified start
// executable, the environment given to it, the per-program UI token and this device's identity.
// Blocking: run on the blocking pool or a background-part thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::programs::ui {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct LaunchExe {
    std::filesystem::path exe;     // canonical, a regular file inside `folder`
    std::filesystem::path folder;  // canonical install folder
};

// The record's start executable, from its Linux desktop entry: Exec's program, inside the entry's
// Path (else the program's own folder), both canonical, compared component by component.
// "no_launch" without a usable launch entry; "launch_failed" when the entry, folder or file is
// missing or the executable lies outside the folder.
Result<LaunchExe> program_launch_exe(const programs::installed::Installed& record);

// Whether `path` lies inside `folder` (both canonical), compared component by component exactly.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The application runs as root: no program process is started then.
bool bg_is_elevated();

// "VELORN_" and then only A-Z, 0-9 and '_'.
bool program_env_name_ok(std::string_view name);

struct Launched {
    ProgramChild process;
    std::filesystem::path exe;
};

// The desktop's environment as the application got it, without the application's own VELORN_*
// settings: what every program process starts from.
std::vector<std::string> program_desktop_env();

// Starts the record's executable with `args` in its folder, in a group of its own, with the desktop's
// environment plus `env`, after making the run folder. The file executed is the one opened and, when
// the record carries the installed image's digest, checked against it ("launch_failed" when it no
// longer matches). `kill_with_app`: the process gets SIGKILL when the application ends.
// Errors: "privileged", "bad_args", "bad_env", the errors of program_launch_exe, "launch_failed".
Result<Launched> program_process_launch(const programs::installed::Installed& record, const std::vector<std::string>& args,
                                        const EnvPairs& env, bool kill_with_app);

// The program's UI token for this run: 32 random bytes, URL-safe base64 without padding; made on
// first use and never written anywhere.
std::string ui_token_for(const std::string& program_id);
// The token if one was made, without making one.
std::optional<std::string> ui_token_peek(const std::string& program_id);
// Forgets the program's token (it was removed): a later start makes a new one.
void ui_token_drop(const std::string& program_id);

// This device's identity for program processes; empty until program remote access sets it.
void program_device_identity_set(std::int64_t device_id, std::string name);
// Forgets it (no registered device is signed in).
void program_device_identity_clear();
std::optional<std::pair<std::int64_t, std::string>> program_device_identity();
EnvPairs program_device_env();

}  // namespace velorn::app::programs::ui
