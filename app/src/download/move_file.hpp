#pragma once
// Putting a finished file in place without ever replacing what is there.

#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::download {

// Hard-links `source` at `target`, then removes `source`. Something at `target`: "exists". Where
// links are not possible, a rename when `target` is still free; its failure: "io: <description>".
// Blocking.
Result<> move_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace velorn::app::download
