#pragma once
// Times of crash records: Unix milliseconds and their UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ". The text form
// is written into a caller's buffer without allocating, so the fault handler can use it too.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velorn::app::crash {

// Room for any 64-bit time: a year of up to 12 digits and the rest of the form.
inline constexpr std::size_t k_utc_text_max = 40;

// Writes the text into `out` (at least k_utc_text_max bytes) and returns its length. Signal-safe.
std::size_t format_utc_millis_into(std::uint64_t unix_ms, char* out);
std::string format_utc_millis(std::uint64_t unix_ms);

// The wall clock in Unix milliseconds; a clock before 1970 gives 0. Signal-safe.
std::uint64_t now_unix_ms();

}  // namespace velorn::app::crash
