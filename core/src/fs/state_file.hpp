#pragma once
// JSON state files: one per feature, pretty-printed, replaced atomically; an unreadable file is moved
// aside as "NAME.corrupt-N" and the feature starts from its defaults.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"

namespace velorn::core::fs {

// The most a state file of the application is read to and written to: settings of a few KiB and lists
// of some thousand records stay far below it, and a read of it (with the parse that follows) stays well
// inside any machine's memory. A file past it in the data folder was made so from outside.
inline constexpr std::uint64_t k_state_file_max_bytes = std::uint64_t{16} << 20;

// Serialises with two-space indentation and writes through write_state_file.
Result<> write_json_pretty(const std::filesystem::path& path, const nlohmann::json& value,
                           FileMode mode = FileMode::Keep);
Result<> write_json_pretty(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                           FileMode mode = FileMode::Keep);

enum class LoadState { Loaded, Missing, Corrupt };

struct LoadedJson {
    LoadState state = LoadState::Missing;
    nlohmann::json value;                        // null unless Loaded
    std::optional<std::filesystem::path> moved;  // where a corrupt file was moved
};

// Reads a state file. Missing: state Missing. Unparsable (or with a repeated key under Refuse):
// the file is renamed to the first free "NAME.corrupt-N" (N from 1) and the state is Corrupt.
// Fails only when the file exists but cannot be read or moved aside, or ("too_large", the file left
// where it is and read no further) holds more than `max_bytes`.
Result<LoadedJson> load_json_state(const std::filesystem::path& path, DuplicateKeys dup = DuplicateKeys::Allow,
                                   std::uint64_t max_bytes = k_state_file_max_bytes);

// Moves `path` aside as the first free "NAME.corrupt-N"; returns the new path.
Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path);

struct ReadFileOptions {
    std::uint64_t max_bytes = UINT64_MAX;
    bool follow_links = true;  // false: a link under the name is not a regular file
};

// Reads a whole regular file; code "not_found" when it does not exist, "io" (EINVAL) for a folder, pipe,
// socket or device, which is never opened for reading, "too_large" past `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, const ReadFileOptions& options = {});

// read_file of a state file: at most k_state_file_max_bytes ("too_large" past it, read no further).
Result<std::string> read_state_file(const std::filesystem::path& path);

// core_write_file_atomic of a state file, refused "too_large" with nothing written when `content` is
// longer than `max_bytes`, so that what was written is always read back.
Result<> write_state_file(const std::filesystem::path& path, std::string_view content, FileMode mode = FileMode::Keep,
                          std::uint64_t max_bytes = k_state_file_max_bytes);

}  // namespace velorn::core::fs
