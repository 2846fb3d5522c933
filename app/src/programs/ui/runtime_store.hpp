#pragma once
// `runtime.json` in the programs folder: what the user decided about program interfaces and
// background parts, and the background processes left running. Read and changed only under the
// tables' runtime lock, through runtime_load and runtime_update.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/src/programs/ui/process_tables.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::programs::ui {

// A part process the application (or its start at login) started and left running: what proves a
// process found later to be that one.
struct BgPid {
    std::uint32_t pid = 0;
    std::string path;                         // the canonical executable it was started from
    std::optional<std::uint64_t> start_time;  // clock ticks after boot; older files lack it
    std::optional<std::string> cgroup;        // the group it was started in, when a cgroup
    std::optional<std::string> boot;          // the boot it was started in (start times restart)
    bool operator==(const BgPid&) const = default;
};

struct RtStore {
    std::set<std::string> uiOk, bgOk, bgOn, bgLogin;
    std::map<std::string, BgPid> bgPids;
    bool operator==(const RtStore&) const = default;
};

// Every member optional, unknown members ignored; a repeated member or a wrong type fails.
Result<RtStore> rtstore_parse(std::string_view text);
// Two-space indentation, members uiOk, bgOk, bgOn, bgPids, bgLogin, sorted; no final line feed.
std::string rtstore_to_json(const RtStore& store);

// The record; empty when the file is missing, unreadable or invalid. Never writes.
RtStore runtime_load(ProgramProcesses& tables, const std::filesystem::path& programs_dir);

// Applies `change` to the record and replaces the file, also locked against other processes of the
// application (a part started at login records itself while the application may be starting). A file that does not read as a record is
// moved aside ("runtime.json.corrupt-N") and the change starts from the empty record; a file that
// exists but cannot be read fails the update and stays as it is.
Result<> runtime_update(ProgramProcesses& tables, const std::filesystem::path& programs_dir,
                        const std::function<void(RtStore&)>& change);

}  // namespace velorn::app::programs::ui
