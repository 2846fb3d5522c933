#pragma once
// What an archive holds, entry by entry, without unpacking it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::archive {

struct ArchiveEntryRec {
    std::string name;  // as stored (zip folders end with "/"), UTF-8 with ill-formed bytes replaced
    std::uint64_t size = 0;
    bool is_dir = false;
};

// JSON {name, size, isDir}, keys in this order.
nlohmann::ordered_json to_json(const ArchiveEntryRec& rec);

// Lists a zip, tar (plain or compressed) or 7z archive of the given format (archive_format). An
// encrypted entry fails the whole listing. Other formats fail with "Desteklenmeyen format: {}".
Result<std::vector<ArchiveEntryRec>> list_archive(const std::filesystem::path& path, std::string_view format);

}  // namespace velorn::app::archive
