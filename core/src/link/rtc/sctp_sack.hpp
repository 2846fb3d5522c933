#pragma once
// Reading and lowering the receive window (a_rwnd) of the SACK chunks in an SCTP packet: the common
// header (12 bytes), then chunks of [type u8][flags u8][length u16 big-endian][value], each padded to
// four bytes; a SACK (type 3) holds the cumulative TSN and then a_rwnd (u32 big-endian).

#include <cstdint>
#include <span>

namespace velorn::core::link::rtc {

// True when the packet holds a whole SACK chunk. Reading stops at the first chunk whose length is
// below 4 or runs past the packet.
bool sctp_has_sack(std::span<const std::uint8_t> packet);

// Lowers a_rwnd of every whole SACK chunk to at most `limit` (never raises it); the checksum is left
// as it was. Malformed chunks end the walk as in sctp_has_sack.
void sctp_clamp_sack_windows(std::span<std::uint8_t> packet, std::uint32_t limit);

}  // namespace velorn::core::link::rtc
