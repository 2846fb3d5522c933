#pragma once
// The text encodings of Secure Area values: standard base64 with exact "=" fill and zero spare bits,
// base64url without fill (the secret store's codec, decoded into wiped buffers); trimming of Unicode
// white space; UTF-8 checks.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/secret_store/base64.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

std::string b64_encode(ByteView bytes);
std::string b64url_encode(ByteView bytes);
// None unless `text` is the canonical encoding of some bytes (no white space, nothing else).
std::optional<SecretBytes> b64_decode(std::string_view text);
std::optional<SecretBytes> b64url_decode(std::string_view text);

using velorn::is_utf8;
using velorn::trim_unicode_space;

}  // namespace velorn::core::secure::area
