#pragma once
// The 7z reader reads an archive's whole header before it gives the first entry, and holds about a
// hundred bytes for every entry the header declares: a header packed into a few hundred bytes can
// declare millions (one bit each). Before the reader opens one, the header is looked at here, read as
// it streams by (a packed one decoded 64 KiB at a time), as far as the end of its entries' fields.

#include <cstdint>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"

namespace velorn::app::transfer::archive {

// The most bytes the header of an archive within `limits` can take.
std::uint64_t seven_zip_header_most(const ListingLimits& limits);

// Fails as `archive_past_limits(limits, doing)` where the header is larger (stored or unpacked) than
// `seven_zip_header_most(limits)`, declares more entries, folders or streams than `limits` has
// entries, or more bytes of names than its names take as UTF-16; with its own error where the start header or the header is damaged (a checksum that does
// not match, fields that end early), lies past the file's end, is missing from an archive that holds
// data, or is packed by a method not read here. A file that is no 7z is left for the reader to refuse,
// but for a program that may carry one (the reader looks for an archive inside those), which fails.
Result<> seven_zip_header_within(int fd, std::uint64_t file_size, const ListingLimits& limits, std::string_view doing);

}  // namespace velorn::app::transfer::archive
