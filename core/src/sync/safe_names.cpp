#include "core/src/sync/safe_names.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace velorn::core::sync {
namespace {

// Decodes one UTF-8 sequence at `i`; none when it is malformed.
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::array<char32_t, 5> k_min{0, 0, 0x80, 0x800, 0x10000};
    if (cp < k_min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
    // leading
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        auto cp = decode_at(s, i);
        if (!cp || !is_unicode_space(*cp)) break;
        start = i;
    }
    s.remove_prefix(start);
    // trailing: walk forward, remembering where the last non-space character ended
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto cp = decode_at(s, i);
        if (!cp) {
            end = s.size();
            break;
        }
        if (!is_unicode_space(*cp)) end = i;
    }
    return s.substr(0, end);
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool upper_equals(std::string_view s, std::string_view upper) {
    if (s.size() != upper.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (ascii_upper(s[i]) != upper[i]) return false;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!decode_at(s, i)) return false;
    }
    return true;
}

bool is_reserved_windows_name(std::string_view segment) {
    std::string_view stem = segment.substr(0, segment.find('.'));
    stem = trim_unicode_space(stem);
    if (stem.empty()) return false;
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
        if (upper_equals(stem, name)) return true;
    }
    if (stem.size() == 4 && (upper_equals(stem.substr(0, 3), "COM") || upper_equals(stem.substr(0, 3), "LPT"))) {
        return stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

bool is_safe_rel_path(std::string_view s) {
    if (s.empty() || s.front() == '/') return false;
    if (s.find('\\') != std::string_view::npos || s.find(':') != std::string_view::npos ||
        s.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        const std::string_view seg = s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
        if (seg.empty() || seg == "." || seg == ".." || is_reserved_windows_name(seg)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_safe_file_name(std::string_view s) {
    return is_safe_rel_path(s) && s.find('/') == std::string_view::npos && !s.starts_with('.');
}

}  // namespace velorn::core::sync
