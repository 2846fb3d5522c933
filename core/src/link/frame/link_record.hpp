#pragma once
// Link records, the unit of every control frame and of the channels that speak records:
// [u8 kind][u32 little-endian payload length][payload], one after the other.

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"

namespace velorn::core::link::frame {

struct LinkRecord {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;

    bool operator==(const LinkRecord&) const = default;
};

// Appends `v` as 4 little-endian bytes, the length form of records and their fields.
void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t v);

// Appends the encodings of the records in order.
void link_record_write(const LinkRecord& record, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> link_records_write(std::span<const LinkRecord> records);

// Every record of the bytes, or "proto:short_rec" when fewer than a header's 5 bytes remain and
// "proto:len" when a length runs past the end; nothing of a stream that does not decode whole.
chan::ChanResult<std::vector<LinkRecord>> link_record_read(std::span<const std::uint8_t> bytes);

}  // namespace velorn::core::link::frame
