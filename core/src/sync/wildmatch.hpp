#pragma once
// Shell-style matching with git's rules for paths: "*" and "?" stop at "/", "**" between slashes
// crosses folders, "[...]" classes with ranges, "!"/"^" negation and [:class:] names, "\" escapes.

#include <string_view>

namespace velorn::core::sync {

// Whether `pattern` matches the whole of `text` ("/"-separated, case-sensitive).
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace velorn::core::sync
