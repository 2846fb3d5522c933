#pragma once
// What an archive holds, entry by entry, without unpacking it.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/transfer/archive/budget.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"

namespace velorn::app::transfer::archive {

struct ArchiveEntryRec {
    std::string name;  // as stored (zip folders end with "/"), UTF-8 with ill-formed bytes replaced
    std::uint64_t size = 0;
    bool is_dir = false;
};

// JSON {name, size, isDir}, keys in this order.
nlohmann::ordered_json to_json(const ArchiveEntryRec& rec);

// Lists a zip, tar (plain or compressed) or 7z archive of the given format (archive_format). An
// encrypted entry fails the whole listing, and so does an archive past `limits` (a small compressed
// archive can declare millions of empty entries) or one whose entries declare, or decode to, more
// than `expansion` allows (reading a compressed tar or 7z decodes all of its entries' data). Other
// formats fail with "Desteklenmeyen format: {}".
Result<std::vector<ArchiveEntryRec>> list_archive(const std::filesystem::path& path, std::string_view format,
                                                  const ListingLimits& limits = {},
                                                  const ExpansionLimits& expansion = {});

}  // namespace velorn::app::transfer::archive
