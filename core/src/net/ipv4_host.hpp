#pragma once
// Hosts that end in a number are IPv4 addresses in the forms browsers accept: one to four parts,
// each decimal, octal (leading 0) or hexadecimal (0x), the last part filling the remaining bytes
// (0x7f.1 is 127.0.0.1, 3232235777 is 192.168.1.1).

#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

// The dotted-decimal address of `host` when it ends in a number; nullopt for a name; "invalid_host"
// when it ends in a number but is no IPv4 address (a part out of range, a bad digit, five parts).
Result<std::optional<std::string>> ipv4_host(std::string_view host);

}  // namespace velorn::core::net
