#pragma once
// Argon2id (version 0x13) of a password: 32 bytes, no secret key, no associated data.

#include <cstdint>

#include "core/src/base/error.hpp"
#include "core/src/secure/secret_bytes.hpp"

namespace velorn::core::secure {

// "geçersiz kdf parametreleri" for p outside 1..4, m outside 8192..1048576 KiB, t outside 1..10, or a
// salt under 16 bytes; the library's own text for a failure of the computation. Slow and memory-heavy:
// blocking threads only.
Result<Key32> argon2id_derive(ByteView password, ByteView salt, std::uint32_t m, std::uint32_t t, std::uint32_t p);

}  // namespace velorn::core::secure
