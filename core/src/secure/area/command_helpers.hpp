#pragma once
// Small helpers of the Secure Area commands: the service path guard, typed codes, moving a finished
// file into place without replacing anything, temporary files and their wiping, storage URLs.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::secure::area {

inline constexpr std::string_view k_storage_prefix = "/storage/";
inline constexpr std::string_view k_secure_area_prefix = "/secure-area";

// The path part (before "?" or "#") begins with `prefix`, holds no "..", no backslash and no encoded
// dot, slash or backslash; the whole text holds no "://" and no "@".
bool is_safe_api_path(std::string_view path, std::string_view prefix);

// The ASCII digits of `text`, in order.
std::string digits_only(std::string_view text);

// Hard link then unlink; "exists" when something is at `target`; a rename where links do not work.
Result<> move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// "<cache>/secure/<tag>-<16 hex>", the folder created (not the file). "önbellek klasörü bulunamadı"
// when `cache_dir` is empty.
Result<std::filesystem::path> secure_temp_path(const std::filesystem::path& cache_dir, std::string_view tag);

// Best effort: zeros over the file's length, flushed, then deleted. Never fails.
void wipe_file(const std::filesystem::path& path) noexcept;

// `api_base` + `path` when the path passes the guard with "/storage/"; "geçersiz yol" otherwise.
Result<std::string> storage_url(std::string_view api_base, std::string_view path);

}  // namespace velorn::core::secure::area
