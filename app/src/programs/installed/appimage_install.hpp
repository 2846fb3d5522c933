#pragma once
// Installing a verified package on this system: an AppImage is copied into "programs/apps/<id>/" from
// the very descriptor whose bytes are hashed on the way (the file on disk is never reopened by path),
// made executable, and given a desktop entry. Other package kinds are refused. Blocking.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "app/src/programs/installed/signed_record.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::programs::installed {

struct InstallOptions {
    bool silent = false;
    std::optional<std::string> removeOld;  // a file name of an earlier image in the program's folder
};

struct InstalledImage {
    std::filesystem::path image;
    std::string desktopId;
};

// The desktop id a package installs under: its record's compat.linux.desktopId when that is a plain
// ".desktop" name, else "velorn-<id>.desktop".
std::string package_desktop_id(const PackageRecord& record);

// The installer result object {action, ok, cancelled, code, class, exit, details, log}, with the
// installed image, or an error text when nothing could be attempted.
struct InstallOutcome {
    nlohmann::ordered_json result;
    std::optional<InstalledImage> installed;
};
Result<InstallOutcome> program_install_run(const std::filesystem::path& programs_dir, const PackageRecord& record,
                                           const std::filesystem::path& package, const InstallOptions& options);

}  // namespace velorn::app::programs::installed
