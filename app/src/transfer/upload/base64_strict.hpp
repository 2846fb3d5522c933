#pragma once
// Standard base64 (RFC 4648) with required, canonical padding, no white space, zero trailing bits.

#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::upload {

// Faults: "Invalid symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {n}.", "Invalid padding".
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace velorn::app::transfer::upload
