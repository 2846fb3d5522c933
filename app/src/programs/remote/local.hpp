#pragma once
// The local allowance of remote commands, `program_remote_local.json` in the data folder:
// {"deviceId": this device's id, "programs": [sorted program ids]}, compact, replaced atomically.
// A missing, unreadable or foreign file (another device id) is an empty record: consent given here is
// the only way in, never the service's list. Blocking (small file, under the record's lock).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::remote {

void remote_local_path_ensure(lib::App& app);
std::optional<std::filesystem::path> remote_local_path_get(lib::App& app);

// The record's programs for `device_id`; none without a record for it. Caller holds the lock.
std::optional<std::set<std::string>> remote_local_read(const std::filesystem::path& path, std::int64_t device_id);
Result<> remote_local_write(const std::filesystem::path& path, std::int64_t device_id, const std::set<std::string>& programs);

bool remote_local_allows(lib::App& app, std::int64_t device_id, const std::string& program_id);
// Adds or removes one program; writes when the set changed or no file exists. A failed write is logged.
// Whether the record now holds what was asked (false: the write failed, or no path is set).
bool remote_local_save(lib::App& app, std::int64_t device_id, const std::string& program_id, bool allowed);
// Keeps only the programs the service still lists; nothing without a record for this device.
void remote_local_reconcile(lib::App& app, std::int64_t device_id, const std::set<std::string>& listed);

}  // namespace velorn::app::programs::remote
