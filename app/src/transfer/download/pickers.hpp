#pragma once
// The save-file and download-folder pickers: the user chooses, in the platform's dialogs, a file an
// archive may be written to once, or a folder downloads and extraction may write into. Main window only.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/transfer/common/path_access.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"
#include "platform/include/dialogs.hpp"

namespace velorn::app::transfer::download {

// A file name (not "." or "..") with no separator, NUL, control or invisible format character: a
// direction override would show the user another name, or another extension, than the file gets.
bool plain_file_name(std::string_view name);

struct PickerFilter {
    std::string name;
    std::vector<std::string> extensions;  // without a dot
};

struct SaveFileArgs {
    std::optional<std::string> title;
    std::optional<std::string> default_name;
    std::vector<PickerFilter> filters;
};

struct DownloadDirArgs {
    bool persist = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
};

// What the save dialog is asked: a title of at most 120 characters, a suggested name of at most 200
// without NUL, "/" or "\", the first 8 filters with names cut to 40 characters and their first 8
// usable extensions (1 to 16 ASCII letters and digits); a filter left with none is dropped.
platform::SaveRequest save_dialog_request(const SaveFileArgs& args);

// The answer: the chosen file's canonical path (now a save target), or null when cancelled. A dialog
// dropped without an answer leaves the pending value cancelled: the command answers "channel closed".
core::ctx::Pending<Result<nlohmann::ordered_json>> fs_pick_save_file(platform::Dialogs& dialogs,
                                                                      transfer::common::PathAccess& access,
                                                                      const std::string& window, SaveFileArgs args);
// The answer: the chosen folder's canonical path (stored as the download folder when `persist`, else a
// download root for this run), or null when cancelled.
core::ctx::Pending<Result<nlohmann::ordered_json>> fs_pick_download_dir(platform::Dialogs& dialogs,
                                                                         transfer::common::PathAccess& access,
                                                                         const std::string& window,
                                                                         DownloadDirArgs args);

}  // namespace velorn::app::transfer::download
