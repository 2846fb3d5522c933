#pragma once
// File kinds that run code when opened: the front end may not open them with the system.

#include <string>
#include <string_view>

namespace velorn::app::pathguard {

// The extension of the last component of `name` ("/" or "\" separate components): the part after its
// last dot, lower case, after invisible and bidirectional control characters are removed and trailing
// blanks and dots cut. Empty when there is none.
std::string clean_extension(std::string_view name);

bool is_risky_extension(std::string_view extension);

}  // namespace velorn::app::pathguard
