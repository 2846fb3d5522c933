#pragma once
// Checking minisign signatures (Ed25519; the prehashed form signs the BLAKE2b-512 of the file, the
// legacy form the file itself). The trusted comment is signed too, so what it says can be relied on.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::self_update {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// A public key as the base64 line of a minisign public-key file, the whole file's text, or that text
// base64-encoded once more (how the updater configuration keeps it). Errors: "update_key_invalid".
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Verifies `data` against the text of a .minisig file. Answers the trusted comment. Errors:
// "signature_invalid" with what was wrong (format, key id, signature, trusted comment signature).
Result<std::string> minisign_verify(const MinisignKey& key, std::string_view signature_file,
                                    std::span<const std::uint8_t> data);

}  // namespace velorn::app::self_update
