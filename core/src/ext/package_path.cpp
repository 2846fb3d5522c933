#include "core/src/ext/package_path.hpp"

#include <array>
#include <string>

#include "core/src/base/utf8.hpp"

namespace velorn::core::ext {
namespace {

constexpr std::array<std::string_view, 6> k_device_names = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

// The stem with the Unicode white space at its end removed.
std::string_view trim_end_space(std::string_view s) {
    while (!s.empty()) {
        // Walk back to the start of the last scalar.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        const char32_t c = utf8_scalar_at(s, start, len);
        if (c == k_not_scalar || start + len != s.size() || !is_unicode_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool device_stem(std::string_view stem) {
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const std::string_view name : k_device_names)
        if (upper == name) return true;
    if (upper.size() < 3) return false;
    const std::string_view head = std::string_view(upper).substr(0, 3);
    if (head != "COM" && head != "LPT") return false;
    const std::string_view tail = std::string_view(upper).substr(3);
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
    return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

bool segment_unsafe(std::string_view seg) {
    if (seg.empty()) return true;
    if (seg.front() == '.' && seg != ".well-known") return true;
    if (seg.back() == ' ' || seg.back() == '.') return true;
    const std::size_t dot = seg.find('.');
    const std::string_view stem = trim_end_space(seg.substr(0, dot));
    return !stem.empty() && device_stem(stem);
}

}  // namespace

bool path_has_unsafe_segment(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment_unsafe(seg)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool package_path_ok(std::string_view path) {
    if (path.empty() || path.size() > k_package_path_max) return false;
    if (path.front() == '/') return false;
    if (path.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
    if (path.find("..") != std::string_view::npos) return false;
    return !path_has_unsafe_segment(path);
}

}  // namespace velorn::core::ext
