#pragma once
// What a dropped or picked path holds, for uploading it file by file: upload_scan_path.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/src/transfer/common/path_access.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"
#include "platform/include/dialogs.hpp"

namespace velorn::app::transfer::upload {

struct TreeCount {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool truncated = false;  // stopped at 500,000 files
};
// Regular files below `folder`, links neither counted nor followed. Blocking.
TreeCount count_tree_files(const std::filesystem::path& folder);

// {kind, name, dirs, files: [{rel, path, size}]}; links are left out and not entered, and so are
// ".DS_Store", "Thumbs.db" and "desktop.ini". Blocking.
Result<nlohmann::ordered_json> scan_upload_tree(const std::filesystem::path& path);

// "1.5 KB", "1023 B", ...
std::string human_size(std::uint64_t bytes);

// The command: a granted path is scanned at once; a recently dropped folder only after the user
// agrees in a question naming its file count and size. Runs the count and the scan on the blocking
// pool. `dialogs` and `access` must outlive the answer.
core::ctx::Pending<Result<nlohmann::ordered_json>> upload_scan_path(platform::Dialogs& dialogs,
                                                                     transfer::common::PathAccess& access,
                                                                     const std::string& window,
                                                                     const std::string& path, bool english);

}  // namespace velorn::app::transfer::upload
