#pragma once
// Reading a file the shell keeps (a page's store, the autostart entry) to a bound: it is read in pieces,
// so a file longer than the bound (made so from outside) is never taken into memory whole.

#include <cstddef>
#include <string>

namespace velorn::shell {

enum class BoundedRead { Missing, Read, TooLarge, Failed };

// The bytes of `path` into `text` when it holds at most `max_bytes`; TooLarge as soon as it is found to
// hold more, read no further.
BoundedRead read_bounded_file(const std::string& path, std::size_t max_bytes, std::string& text);

}  // namespace velorn::shell
