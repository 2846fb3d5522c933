#pragma once
// The names a zip's central directory gives its entries, each checked against the local header it
// points at. The archive reader takes an entry's name from its local header: a package whose local
// header names another file than its directory lists would be written under a name no listing of it
// shows.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::ext {

// The directory's names in its order (ZIP64 records read where the plain ones overflow). Fails with
// "paket okunamadı: ..." when the end record or an entry cannot be read, or a local header is missing
// or names its file otherwise.
Result<std::vector<std::string>> zip_directory_names(std::span<const std::uint8_t> bytes);

}  // namespace velorn::app::ext
