#pragma once
// The text rules of sync-file handles: paths and names inside a device's synced storage, the query
// of a handle path, content types by file-name extension and the names of conflict copies.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::ext::sync_files {

inline constexpr std::uint64_t k_max_content = 104'857'600;  // 100 MiB, that size included

// Not empty, no leading "/", no "\", no empty, "." or ".." segment, no control character in any
// segment (a NUL never reaches the service).
bool sync_path_valid(std::string_view path);
// Not blank, at most 255 bytes, no "/" or "\", no U+0000-U+001F or U+007F-U+009F, not "." or "..".
bool sync_name_valid(std::string_view name);
std::optional<std::string> sync_name_filter(std::optional<std::string> name);

// Before the last "/", empty without one; parent + "/" + name, the name alone at the top.
std::string sync_path_parent(std::string_view path);
std::string sync_path_join(std::string_view parent, std::string_view name);
// The last segment.
std::string sync_path_name(std::string_view path);

// The decoded value of the first "key=" pair ("%XX" and "+" decoded, invalid UTF-8 replaced).
std::optional<std::string> query_param(std::string_view query, std::string_view key);
std::string query_value_decode(std::string_view text);
// The same value as written, undecoded.
std::optional<std::string> query_param_raw(std::string_view query, std::string_view key);
// [+-]digits within the signed 64-bit range.
std::optional<std::int64_t> parse_opt_i64(std::optional<std::string_view> text);

// application/x-www-form-urlencoded: unreserved bytes kept, space as "+", the rest "%XX".
std::string form_encode(std::string_view text);

// The built-in type of the name's extension (after its last ".", not a leading one), or none.
std::optional<std::string> mime_for_name(std::string_view name);

// "name (çakışma YYYY-MM-DD HH.MM.SS)" with the extension (up to 12 bytes with its dot) kept last;
// `n` above 1 adds " n" after the stamp's parenthesis.
std::string conflict_copy_name(std::string_view name, const std::tm& local, int n = 1);

// UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_stamp(std::int64_t unix_seconds);

}  // namespace velorn::app::ext::sync_files
