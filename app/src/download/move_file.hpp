#pragma once
// Putting a finished file in place without ever replacing what is there.

#include <cstdint>
#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::download {

// Hard-links the regular file `source` of `size` bytes at `target`, then removes `source`. A link, pipe
// or other file under the name: "io: not a regular file"; another size: "io: the file changed".
// Something at `target`: "exists". Where links are not possible, a rename when `target` is still free;
// its failure: "io: <description>". Blocking.
Result<> move_file(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t size);

}  // namespace velorn::app::download
