#pragma once
// Unpacking an extension package (a zip held in memory) into a folder. Two passes over the archive:
// the first checks every entry (count, name, type, link, encryption, declared size) before any
// folder is made; the second writes each file, reading no more than is left of the unpacked budget.
// Blocking; run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/ext/manifest.hpp"

namespace velorn::app::ext {

inline constexpr std::uint64_t k_package_max_bytes = 20ull * 1024 * 1024;
inline constexpr std::size_t k_package_max_entries = 2000;
inline constexpr std::uint64_t k_unpacked_max_bytes = 60ull * 1024 * 1024;

// Path inside the package to the lower-case hex SHA-256 of what was written there.
using PackageFiles = std::map<std::string, std::string>;

struct UnpackedPackage {
    core::ext::Manifest manifest;
    PackageFiles files;
};

// "paket okunamadı: <reader's text>"
Error ext_package_read_error(std::string_view reader_text);
// "paket açılamadı (<name>): <text>"
Error ext_package_open_error(std::string_view name, std::string_view text);

// Whether the file type (after the last ".", ASCII lower-cased) may be in a package.
bool package_file_type_ok(std::string_view name);

// Checks and writes the package into `dest` (created with its parents) and returns its validated
// manifest with the digest of every file written. On failure what was written stays; the caller
// removes `dest`.
Result<UnpackedPackage> unpack_package(std::span<const std::uint8_t> bytes, const std::filesystem::path& dest);

}  // namespace velorn::app::ext
