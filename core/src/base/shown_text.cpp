#include "core/src/base/shown_text.hpp"

#include "core/src/base/utf8.hpp"

namespace velorn {

std::string shown_text(std::string_view raw, bool multi_line) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t len = 1;
        char32_t c = utf8_scalar_at(raw, i, len);
        i += len;
        if (multi_line && c == '\r') {
            c = '\n';
            if (i < raw.size() && raw[i] == '\n') ++i;
        }
        const bool layout = multi_line && (c == '\n' || c == '\t');
        if (c == k_not_scalar || (!layout && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) || c == 0x2028 ||
            c == 0x2029 || is_invisible_char(c)) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace velorn
