#pragma once
// Telling an archive's format from its file name.

#include <string>
#include <string_view>

namespace velorn::app::transfer::archive {

// The format of an archive path, from its lower-cased name: "tar.gz" (.tar.gz, .tgz), "tar.bz2"
// (.tar.bz2, .tbz2, .tbz), "tar.xz" (.tar.xz, .txz), "tar.zst" (.tar.zst, .tzst), "tar" (.tar), else
// the extension after the last dot of the file name ("zip", "7z", "rar", ...). Empty when the name
// has no dot, its only dot is its first character, or it is "..".
std::string archive_format(std::string_view path);

// Whether a format is a tar stream (plain or compressed).
bool is_tar_format(std::string_view format);

// The fixed refusal of RAR archives.
inline constexpr std::string_view k_rar_unsupported = "RAR arşivleri bu sürümde desteklenmiyor";

}  // namespace velorn::app::transfer::archive
