#pragma once
// The secret store's key and buffer types, by the names the Secure Area's code uses.

#include <array>
#include <cstdint>

#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secure::area {

using secret_store::as_bytes;
using secret_store::ByteView;
using secret_store::Key32;
using secret_store::SecretArray;
using secret_store::SecretBytes;
using secret_store::wipe_memory;
using secret_store::wipe_string;

using Id16 = std::array<std::uint8_t, 16>;

}  // namespace velorn::core::secure::area
