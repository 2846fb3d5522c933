#pragma once
// The state of program remote access, one per application, each part behind its own lock held only
// for one lookup or change: the local allowance file's path and lock, the programs the service lists
// as remote-enabled here, the route limits of the program-facing API, the method limits of incoming
// commands and the ids of the commands seen lately.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/src/programs/bridge/descriptor.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::remote {

struct RemoteState {
    std::mutex local_mutex;  // every read and write of program_remote_local.json
    std::mutex path_mutex;
    std::optional<std::filesystem::path> local_path;

    std::mutex enabled_mutex;
    std::optional<std::set<std::string>> enabled;  // none before the first device-list read

    programs::bridge::RateWindowTable routes;    // program, NUL, route
    programs::bridge::RateWindowTable commands;  // "remote", NUL, program, NUL, method

    std::mutex seen_mutex;
    std::deque<std::string> seen;  // at most 256, oldest first
};

RemoteState& remote_state(lib::App& app);

// Replaces the enabled set; whether a program is in it (false before the first read).
void remote_enabled_set(lib::App& app, std::set<std::string> programs);
bool remote_program_enabled(lib::App& app, const std::string& program_id);

// False when the id is among the last 256 recorded; otherwise records it.
bool remote_command_seen_check(lib::App& app, const std::string& id);

}  // namespace velorn::app::programs::remote
