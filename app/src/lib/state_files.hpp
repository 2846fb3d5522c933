#pragma once
// State files of the application's features: replaced whole through a sibling temporary file that is
// flushed and renamed over the target. The core carries the routine; these are its names here.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::lib {

inline Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return core::fs::write_state_file(path, bytes);
}

// Two-space pretty JSON; a failure to write is the caller's to ignore or report.
inline Result<> write_json_pretty(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    return core::fs::write_json_pretty(path, value);
}
inline Result<> write_json_pretty(const std::filesystem::path& path, const nlohmann::json& value) {
    return core::fs::write_json_pretty(path, value);
}

}  // namespace velorn::app::lib
