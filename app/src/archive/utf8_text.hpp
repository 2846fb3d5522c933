#pragma once
// Text forms of names that come from archives and the file system.

#include <string>
#include <string_view>

namespace velorn::app::archive {

// `bytes` as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode lower-casing of UTF-8 text (ill-formed sequences replaced first).
std::string utf8_lower(std::string_view text);

}  // namespace velorn::app::archive
