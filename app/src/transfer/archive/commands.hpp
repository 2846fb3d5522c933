#pragma once
// The archive commands of the front end: list, extract and create. Synchronous: they run to the end
// on the dispatching thread.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "app/src/transfer/archive/extract.hpp"
#include "app/src/transfer/common/path_access.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::transfer::archive {

// The entries of a readable archive: [{name, size, isDir}].
Result<nlohmann::ordered_json> archive_list(transfer::common::PathAccess& access, const std::string& path);

// Unpacks a readable archive into `dest` (inside a granted root; created when missing): the count
// of files written, within `limits`.
Result<nlohmann::ordered_json> archive_extract(transfer::common::PathAccess& access, const std::string& path,
                                               const std::string& dest, const ExtractLimits& limits = {});

// Packs readable `items` into `output`: a save target (used once, replaced) or a new file inside a
// granted root. Null.
Result<nlohmann::ordered_json> archive_create(transfer::common::PathAccess& access, const std::string& format,
                                      const std::string& output, const std::vector<std::string>& items);

}  // namespace velorn::app::transfer::archive
