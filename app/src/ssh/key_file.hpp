#pragma once
// The text of a private key file the user picked: at most 64 KB of UTF-8 holding a "PRIVATE KEY"
// block. Blocking.

#include <filesystem>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::app::ssh {

// `path` is the path guard's canonical form. Errors carry the user's text.
Result<std::string> read_key_text(const std::filesystem::path& path);

}  // namespace velorn::app::ssh
