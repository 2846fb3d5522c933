#include "core/src/sync/safe_names.hpp"

#include "core/src/base/utf8.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace velorn::core::sync {
namespace {


char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool upper_equals(std::string_view s, std::string_view upper) {
    if (s.size() != upper.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (ascii_upper(s[i]) != upper[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trim_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

std::string_view trim_slashes(std::string_view s) { return trim_leading_slashes(trim_trailing_slashes(s)); }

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

bool is_safe_folder_name(std::string_view s) {
    if (!is_safe_file_name(s) || !is_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(s, i, len);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_invisible_char(c)) return false;
        i += len;
    }
    return true;
}

}  // namespace velorn::core::sync
