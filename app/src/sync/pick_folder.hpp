#pragma once
// The sync folder picker: the system's folder dialog, the picked folder checked and remembered for this
// run (a new root or mirror root must come from here).

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/ctx/pending.hpp"
#include "core/src/sync/device/folder_gate.hpp"
#include "platform/include/dialogs.hpp"

namespace velorn::app::sync {

// The title shown: `title` when it has a non-blank character and at most 120 characters; else none.
std::optional<std::string> picker_title(const std::optional<std::string>& title);

// Shows the folder dialog: the chosen path, none when cancelled, or "URL is not a valid path" for a
// location without a local path. A dialog that never answers ends the pending value unanswered.
core::ctx::Pending<Result<std::optional<std::filesystem::path>>> ask_sync_folder(
    platform::Dialogs& dialogs, const std::optional<std::string>& title);

// Checks the chosen folder (the gate's check, then a folder, links followed) and adds its canonical path
// to `picked`; the refusal is "invalid_folder:invalid". Touches the disk.
Result<std::filesystem::path> remember_picked_folder(const core::sync::device::FolderGate& gate,
                                                     core::sync::device::PickedFolders& picked,
                                                     const std::filesystem::path& chosen);

}  // namespace velorn::app::sync
