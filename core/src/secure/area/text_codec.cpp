#include "core/src/secure/area/text_codec.hpp"

namespace velorn::core::secure::area {

std::string b64_encode(ByteView bytes) { return secret_store::b64_encode(bytes); }
std::string b64url_encode(ByteView bytes) {
    return secret_store::b64_encode(bytes, secret_store::B64::UrlNoPadding);
}

std::optional<SecretBytes> b64_decode(std::string_view text) {
    auto bytes = secret_store::b64_decode(text);
    if (!bytes) return std::nullopt;
    return SecretBytes(std::move(*bytes));
}
std::optional<SecretBytes> b64url_decode(std::string_view text) {
    auto bytes = secret_store::b64_decode(text, secret_store::B64::UrlNoPadding);
    if (!bytes) return std::nullopt;
    return SecretBytes(std::move(*bytes));
}

}  // namespace velorn::core::secure::area
