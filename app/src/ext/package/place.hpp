#pragma once
// Putting a verified package in its version folder: size and digest against the signed record,
// unpacking into a temporary sibling, the manifest against the record, then the new folder takes the
// old one's place in one exchange, and the list of file digests is written beside it. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "app/src/ext/package/unpack.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/ext/release.hpp"

namespace velorn::app::ext {

// The steps a placement passes, for tests that stop a process there.
enum class PlaceStep { Unpacked, Exchanged };

// `version_dir` is pkg/<id>/<version>. Leftover ".tmp-<version>-*" siblings of an earlier, broken
// run are removed first (the caller holds the version's lock).
Result<core::ext::Manifest> place_package(std::span<const std::uint8_t> bytes, const core::ext::Release& record,
                                          std::string_view app_version, const std::filesystem::path& version_dir,
                                          const std::function<void(PlaceStep)>& on_step = {});

// pkg/<id>/<version>.files.json: the digest of every file the package placed there.
std::filesystem::path package_files_path(const std::filesystem::path& version_dir);

// The version folder holds exactly the files of its list with their digests. Errors name the first
// file that is missing, changed or added.
Result<void> package_files_intact(const std::filesystem::path& version_dir);

}  // namespace velorn::app::ext
