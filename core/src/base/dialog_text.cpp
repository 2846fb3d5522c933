#include "core/src/base/dialog_text.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/src/base/utf8.hpp"

namespace velorn {

namespace {

// Drawn as nothing, or as an empty cell: the Hangul fillers, the combining grapheme joiner, the
// Mongolian and Khmer invisible marks, the specials before U+FFF9, the shorthand and musical format
// controls, the tag block U+E0000 to U+E007F and the unassigned rest of its plane's first 4096. (The
// variation selectors U+FE00 to U+FE0F and U+E0100 to U+E01EF only choose how the character before
// them is drawn, and stay.)
bool drawn_as_nothing(char32_t c) {
    return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) ||
           c == 0x3164 || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF && !(c >= 0xE0100 && c <= 0xE01EF));
}

bool shown_as_code(char32_t c, bool lines) {
    if (c == '\t' || (c == '\n' && lines)) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // A blank other than the space: one splits a Redis command where the eye sees none (U+1680 looks
    // like a dash), another does not split a shell's words where the eye sees one (U+00A0).
    if (c != ' ' && is_unicode_space(c)) return true;
    if (is_invisible_char(c) || drawn_as_nothing(c)) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x2065 || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The length of the "<U+XXXX>" code at byte `i` of a shown text, 0 when none starts there.
std::size_t code_at(std::string_view s, std::size_t i) {
    if (s.substr(i, 3) != "<U+") return 0;
    std::size_t j = i + 3;
    while (j < s.size() && j - i < 9 && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j - i >= 7 && j < s.size() && s[j] == '>' ? j + 1 - i : 0;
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

std::string dialog_text_cut(std::string_view text, std::size_t chars) {
    // Each character shows as at least one: what lies past the first `chars` characters, and past the
    // longest code text typed to look like one that starts before them, never shows, so a text of any
    // size is written out only that far.
    constexpr std::size_t k_longest_code = 11;  // "<U+10FFFF>" and one more
    std::size_t starts = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && starts++ == chars + k_longest_code) break;
        ++end;
    }
    const std::string shown = dialog_text(text.substr(0, end));
    if (char_count(shown) <= chars) return shown;
    std::size_t taken = 0;
    std::size_t i = 0;
    while (i < shown.size()) {
        if (const std::size_t code = code_at(shown, i); code > 0) {
            if (taken + code > chars) break;
            taken += code;
            i += code;
            continue;
        }
        if (taken == chars) break;
        ++taken;
        do ++i;
        while (i < shown.size() && (static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80);
    }
    return shown.substr(0, i) + "\u2026";
}

}  // namespace velorn
