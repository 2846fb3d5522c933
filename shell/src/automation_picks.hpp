#pragma once
// File dialogs answered from a file while WebDriver drives the shell (`--automation`): a harness
// cannot reach a native chooser. Each line of the file named by VELORN_AUTOMATION_PICKS answers one
// dialog with that path (a dialog that takes several files: the paths of the line split at tabs); an
// empty line is a cancel. Without the variable, or with no line left, the
// real chooser shows.

#include <filesystem>
#include <optional>
#include <string>

namespace velorn::shell {

inline constexpr const char* k_automation_picks_env = "VELORN_AUTOMATION_PICKS";

// The next scripted answer taken from `file` (its first line, removed from the file): a path, or none
// for a cancel. Outer none when the file is missing or holds no line.
std::optional<std::optional<std::string>> take_automation_pick(const std::filesystem::path& file);

}  // namespace velorn::shell
