#include "app/src/ext/sync_files/rules.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "core/src/base/ascii.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::ext::sync_files {
namespace {

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(s, i, len);
        if (c != k_not_scalar && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return true;
        i += len;
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Invalid sequences become U+FFFD.
std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (utf8_scalar_at(s, i, len) == k_not_scalar) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 44> k_mime{{
    {"7z", "application/x-7z-compressed"}, {"avi", "video/x-msvideo"}, {"bmp", "image/bmp"},
    {"css", "text/css"}, {"csv", "text/csv"}, {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"}, {"gz", "application/gzip"}, {"htm", "text/html"}, {"html", "text/html"},
    {"ico", "image/x-icon"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"js", "text/javascript"},
    {"json", "application/json"}, {"md", "text/markdown"}, {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"}, {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"}, {"ogg", "audio/ogg"}, {"pdf", "application/pdf"},
    {"png", "image/png"}, {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"tar", "application/x-tar"},
    {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"ts", "video/mp2t"}, {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"}, {"wav", "audio/wav"}, {"webm", "video/webm"}, {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"}, {"yaml", "application/yaml"}, {"zip", "application/zip"},
}};

}  // namespace

bool sync_name_valid(std::string_view name) {
    if (trim_unicode_space(name).empty() || name.size() > 255) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    if (name == "." || name == "..") return false;
    return !has_control(name);
}

bool sync_path_valid(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (seg.empty() || seg == "." || seg == ".." || has_control(seg)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::string> sync_name_filter(std::optional<std::string> name) {
    if (!name || !sync_name_valid(*name)) return std::nullopt;
    return name;
}

std::string sync_path_parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string sync_path_join(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    return std::string(parent) + "/" + std::string(name);
}

std::string sync_path_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string query_value_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return repair_utf8(out);
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    auto raw = query_param_raw(query, key);
    if (!raw) return std::nullopt;
    return query_value_decode(*raw);
}

std::optional<std::string> query_param_raw(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
            return std::string(piece.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_opt_i64(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view t = *text;
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || (text->front() == '+' && t.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    const char* end = t.data() + t.size();
    const auto [p, ec] = std::from_chars(t.data(), end, v);
    if (ec != std::errc() || p != end) return std::nullopt;
    if (t.front() == '-' && t.size() == 1) return std::nullopt;
    return v;
}

std::string form_encode(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' || c == '*') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> mime_for_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string ext = ascii_lower(name.substr(dot + 1));
    for (const auto& [e, type] : k_mime)
        if (e == ext) return std::string(type);
    return std::nullopt;
}

std::string conflict_copy_name(std::string_view name, const std::tm& local, int n) {
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
    std::string mark = std::string(" (çakışma ") + stamp + ")";
    if (n > 1) mark += " " + std::to_string(n);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= 12)
        return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
    return std::string(name) + mark;
}

std::string utc_stamp(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

}  // namespace velorn::app::ext::sync_files
