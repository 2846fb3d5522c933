#pragma once
// Putting a finished file in place without ever replacing what is there.

#include <cstdint>
#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::download {

// Puts the partial file `source` at `target` when it is a regular file of `length` bytes, the file
// checked being the one moved; an empty download's partial is made when there is none. With `written`
// (an open descriptor), `source` must name that very file. The file is flushed before the link and
// the folder after it, so that a crash never leaves the name without the bytes, nor a "done" without
// the name. Something at `target`: "exists"; a pipe,
// link or other file under `source`: "io: not a regular file"; other failures: "io: <description>".
// Blocking.
Result<> move_file(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t length,
                   int written = -1);

}  // namespace velorn::app::transfer::download
