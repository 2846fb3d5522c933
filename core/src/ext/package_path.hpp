#pragma once
// The rule for a relative path inside an extension package: what the unpacking, the content protocol
// and the script hosts accept. Pure; any thread.

#include <string_view>

namespace velorn::core::ext {

// True when a "/"-separated segment of `path` is refused: empty; led by "." (other than exactly
// ".well-known"); ending in "." or a space; or whose stem (before the first ".", trailing Unicode
// white space removed, ASCII upper-cased) is a device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1-9, LPT1-9, COM or LPT with a superscript 1, 2 or 3).
bool path_has_unsafe_segment(std::string_view path);

// 1 to 200 bytes; no leading "/"; no "\", NUL or ":"; no ".." anywhere; no unsafe segment.
bool package_path_ok(std::string_view path);

inline constexpr std::size_t k_package_path_max = 200;

}  // namespace velorn::core::ext
