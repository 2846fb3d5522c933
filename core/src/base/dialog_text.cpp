#include "core/src/base/dialog_text.hpp"

#include <fmt/format.h>

#include "core/src/base/utf8.hpp"

namespace velorn {

namespace {

bool shown_as_code(char32_t c, bool lines) {
    if (c == '\t' || (c == '\n' && lines)) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // A blank other than the space: one splits a Redis command where the eye sees none (U+1680 looks
    // like a dash), another does not split a shell's words where the eye sees one (U+00A0).
    if (c != ' ' && is_unicode_space(c)) return true;
    if (is_invisible_char(c)) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x2065 || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string dialog_text(std::string_view text, bool lines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(text, i, len);
        if (c == k_not_scalar) {
            append_utf8(out, 0xFFFD);
        } else if (shown_as_code(c, lines)) {
            out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace velorn
