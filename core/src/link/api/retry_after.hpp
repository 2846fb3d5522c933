#pragma once
// Reading a reply's Retry-After header as whole seconds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velorn::core::link::api {

// A plain decimal number of seconds (surrounding blanks and one leading "+" allowed, fitting 64 bits)
// made only of visible ASCII, blanks and tabs; none otherwise (missing, empty, an HTTP date, out of
// range). The cool-down clamps it.
std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> header_value);

}  // namespace velorn::core::link::api
