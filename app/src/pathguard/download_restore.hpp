#pragma once
// At start-up the file-system scope is empty: the saved download folder is allowed in it again, and
// the older "downloadDir" of settings.json is carried over once into download-dir.json.

#include <filesystem>
#include <optional>
#include <string>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::pathguard {

class PathGuard;

void restore_download_folder(lib::App& app, PathGuard& guard);

// Whether an older setting may become the download folder: it canonicalises to an existing folder, no
// component begins with ".", it is not the home folder, and it is no system place.
std::optional<std::filesystem::path> accept_migrated_download_dir(
    const std::string& value, const std::optional<std::filesystem::path>& home);

}  // namespace velorn::app::pathguard
