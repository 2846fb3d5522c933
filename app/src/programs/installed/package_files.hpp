#pragma once
// Package folders and files under the programs folder: plain folders and files only, never followed
// through a link; and the check of a package file against its signed record. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/src/programs/installed/signed_record.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::programs::installed {

// Makes the folder (and its parents); it must then be a plain folder, not a link:
// "paket klasörü düz klasör değil".
Result<> programs_ensure_dir(const std::filesystem::path& dir);

// The size of a plain file at `path`; a folder there is deleted with its contents and a link is
// deleted (not its target): then none, as for nothing.
std::optional<std::uint64_t> package_plain_file_size(const std::filesystem::path& path);

// Type, then length, then SHA-256 of an open file. Errors are user texts or the system's.
Result<> package_verify_file(int fd, const PackageRecord& record);
// The same for a path, opened without following a link ("paket düz dosya değil").
Result<> package_verify_path(const std::filesystem::path& path, const PackageRecord& record);

// The record's digest in lower case: the package folder's name.
std::string package_digest(const PackageRecord& record);

}  // namespace velorn::app::programs::installed
