#pragma once
// The file dialogs of the link commands, asked from a blocking worker: the worker waits for the
// user's answer, which arrives on the GTK thread. No time limit: the user decides.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/include/dialogs.hpp"

namespace velorn::app::link {

// The files the user chose to send (folders and unreadable entries skipped), an empty list when the
// dialog was dismissed, or none when it ended without an answer (no display, the shell gone).
std::optional<std::vector<std::filesystem::path>> ask_files_to_send(platform::Dialogs& dialogs, bool folders_too);

// Where a risky download goes: the user's choice in the save dialog (proposed name `name`, starting
// in `start` when given), or none when dismissed or no dialog could be shown.
std::optional<std::filesystem::path> ask_risky_download_target(platform::Dialogs& dialogs, const std::string& name,
                                                               const std::optional<std::filesystem::path>& start);

}  // namespace velorn::app::link
