#pragma once
// The zip reader reads an archive's whole central directory into memory before it gives the first
// entry, whatever its end record says of the count: a file of a few hundred megabytes can name
// millions of entries. Before it opens one, the directories its end records name are walked here,
// record by record without keeping any, against the listing's limits.

#include <cstdint>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"

namespace velorn::app::transfer::archive {

// Fails as `archive_past_limits(limits, doing)` when a directory holds more entries or bytes of names
// than `limits` allows; a directory that cannot be read is left for the zip reader to refuse.
Result<> zip_directory_within(int fd, std::uint64_t file_size, const ListingLimits& limits, std::string_view doing);

}  // namespace velorn::app::transfer::archive
