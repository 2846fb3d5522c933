#pragma once
// Text forms of MySQL values read in the binary row format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::core::db {

// A DECIMAL as the server sent it, in plain notation, except that a value below 1 with more than five
// zeros between the point and its first significant digit is written as "1.20000E-7".
std::string mysql_decimal_text(std::string_view sent);

// Date, time and fraction texts ("2024-01-02", "03:04:05.120"): the fraction is left out when zero,
// three digits for whole milliseconds, six otherwise.
std::string mysql_date_text(unsigned year, unsigned month, unsigned day);
std::string mysql_time_text(unsigned hour, unsigned minute, unsigned second, unsigned long micros);

// The bytes as UTF-8, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A BIT value's bytes (most significant first) as an unsigned number.
std::uint64_t mysql_bit_value(std::string_view bytes);

}  // namespace velorn::core::db
