#pragma once
// Names that travel between the user's devices. Paths here are Linux paths, but a name that reaches
// the service must be usable on every device the user has, so the portable rules hold: no backslash,
// no colon, no NUL, no empty, "." or ".." segment, no reserved device name.

#include <string_view>

namespace velorn::core::sync {

// A "/"-separated relative path from outside that may be joined to a local folder.
bool is_safe_rel_path(std::string_view s);

// One folder or file name: a safe relative path without "/" that does not begin with ".".
bool is_safe_file_name(std::string_view s);

// A folder name made from a name the service gives (a device, a user): a safe file name in UTF-8 without
// control, format or bidirectional characters, which would make it show as another name.
bool is_safe_folder_name(std::string_view s);

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any case, the part after the first "." ignored and
// white space around the rest trimmed ("Con .md" is reserved; COM0 and COM10 are not).
bool is_reserved_windows_name(std::string_view segment);

// A service path without its trailing, leading, or both kinds of "/".
std::string_view trim_trailing_slashes(std::string_view s);
std::string_view trim_leading_slashes(std::string_view s);
std::string_view trim_slashes(std::string_view s);


}  // namespace velorn::core::sync
