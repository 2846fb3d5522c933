#pragma once
// The grants on disk: `link_grants.json` (both grant lists) and `link_usage.json` (usage switches per
// device) in the link data folder, loaded once per process and written atomically after changes.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/grants/store.hpp"

namespace velorn::core::grants {

inline constexpr std::string_view k_grants_file = "link_grants.json";
inline constexpr std::string_view k_usage_file = "link_usage.json";
// Either file larger than this is not read: it is moved aside and its part starts empty.
inline constexpr std::uint64_t k_grants_file_bound = 16 * 1024 * 1024;

// Reads both files of `folder` into a new store. A file that cannot be parsed, or is larger than
// k_grants_file_bound, is moved aside as "NAME.corrupt-N"; a bad record is skipped (the original file is moved aside the same way and the
// rest is written back); feature names this build does not know are kept. Never fails.
std::shared_ptr<GrantsStore> grants_read_folder(const std::filesystem::path& folder);

// Writes `link_grants.json`; called with the grants lock held. A failure is logged and returned.
Result<> grants_save(const std::filesystem::path& folder, const GrantsFile& grants);

// Sets one usage switch ("micTx" or "mic_tx", ...). Errors "not_ready" (no store) and "bad_usage_key".
// A real change is saved and announced with grants:changed. A failed save is returned; a switch turned
// on is put back first, one turned off stays off.
Result<> usage_save(GrantsStore* store, std::int64_t device_id, std::string_view key, bool on);

}  // namespace velorn::core::grants
