#include "app/src/transfer/upload/base64_strict.hpp"

#include <fmt/format.h>

#include "core/src/secret_store/base64.hpp"

namespace velorn::app::transfer::upload {

using core::secret_store::b64_value;

Result<std::string> decode_base64_strict(std::string_view text) {
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (b64_value(static_cast<char>(c)) < 0) return fail(Error::message(fmt::format("Invalid symbol {}, offset {}.", c, i)));
    }
    if (text.size() % 4 != 0) {
        if (pad) return fail(Error::message("Invalid padding"));
        return fail(Error::message(fmt::format("Invalid input length: {}", text.size())));
    }
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : body) {
        acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<char>(c)));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const std::size_t last = body.size() - 1;
        return fail(Error::message(
            fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(body[last]), last)));
    }
    if ((body.size() % 4 == 1)) return fail(Error::message("Invalid padding"));
    return out;
}

}  // namespace velorn::app::transfer::upload
