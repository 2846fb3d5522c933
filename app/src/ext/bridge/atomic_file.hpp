#pragma once
// Replacing a file the user chose: the content goes to a new temporary sibling
// (".<name>.vltmp-<8 hex>", marked with its writer until the rename, so the first write into the
// folder in a process removes what a writer killed mid-write left), is flushed, takes the old file's
// mode and is renamed over it. Blocking.

#include <filesystem>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::ext {

// "klasör yok" when the path has no parent folder; otherwise the system's error of the failing step,
// with the temporary file removed.
Result<> ext_write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace velorn::app::ext
