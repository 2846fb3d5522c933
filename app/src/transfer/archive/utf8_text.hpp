#pragma once
// Text forms of names that come from archives and the file system.

#include <string>
#include <string_view>

namespace velorn::app::transfer::archive {

// `bytes` as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velorn::app::transfer::archive
