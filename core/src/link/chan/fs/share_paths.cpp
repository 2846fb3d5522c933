#include "core/src/link/chan/fs/share_paths.hpp"

#include <algorithm>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/share_path.hpp"
#include "core/src/sync/canonical_path.hpp"

namespace velorn::core::link::chan::fs {

namespace {

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080..U+009F in UTF-8: C2 80..C2 9F
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

constexpr char32_t k_escape_base = 0xF700;
constexpr char32_t k_escape_first = 0xF780;
constexpr char32_t k_escape_last = 0xF7FF;

void append_escape(std::string& out, unsigned char byte) {
    const char32_t c = k_escape_base + byte;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

}  // namespace

void fs_name_append_wire(std::string& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(bytes, i, len);
        if (c != k_not_scalar && (c < k_escape_first || c > k_escape_last)) {
            out.append(bytes.substr(i, len));
        } else {
            for (std::size_t k = 0; k < len; ++k) append_escape(out, static_cast<unsigned char>(bytes[i + k]));
        }
        i += len;
    }
}

std::string fs_name_to_wire(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    fs_name_append_wire(out, bytes);
    return out;
}

std::string fs_name_from_wire(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(text, i, len);
        if (c >= k_escape_first && c <= k_escape_last && c != k_not_scalar)
            out.push_back(static_cast<char>(c - k_escape_base));
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

bool fs_name_is_bad(std::string_view name) {
    if (name == "..") return true;
    if (has_control(name)) return true;
    // The base name before the first dot, without trailing blanks, compared without ASCII case.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
    if (base.size() < 3 || base.size() > 7) return false;
    char upper[8] = {};
    for (std::size_t i = 0; i < base.size(); ++i) {
        const char c = base[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view b(upper, base.size());
    if (b == "CON" || b == "PRN" || b == "AUX" || b == "NUL" || b == "CONIN$" || b == "CONOUT$") return true;
    return b.size() == 4 && (b.starts_with("COM") || b.starts_with("LPT")) && b[3] >= '0' && b[3] <= '9';
}

PathResult share_resolve(const std::filesystem::path& root, std::string_view rel) {
    if (rel.size() > k_share_path_max || rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos ||
        rel.find(':') != std::string_view::npos)
        return std::unexpected(FsCode::Escape);
    auto joined = root;
    std::string clean;
    std::size_t at = 0;
    while (at <= rel.size()) {
        const auto slash = rel.find('/', at);
        const auto part = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        at = slash == std::string_view::npos ? rel.size() + 1 : slash + 1;
        if (part.empty() || part == ".") continue;
        const std::string name = fs_name_from_wire(part);
        if (fs_name_is_bad(name)) return std::unexpected(FsCode::Escape);
        joined /= name;
        if (!clean.empty()) clean += '/';
        clean += name;
    }
    auto canonical = sync::weak_canonicalize(joined);
    if (!canonical || !core::fs::path_within(*canonical, root)) return std::unexpected(FsCode::Escape);
    return SharePath{std::move(*canonical), std::move(clean)};
}

PathResult share_resolve_new(const std::filesystem::path& root, std::string_view rel) {
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    const auto slash = rel.find_last_of('/');
    const auto parent = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
    const auto leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (leaf.empty() || leaf == ".") return std::unexpected(FsCode::Denied);
    if (fs_name_is_bad(leaf) || leaf.find('\\') != std::string_view::npos ||
        leaf.find('\0') != std::string_view::npos || leaf.find(':') != std::string_view::npos)
        return std::unexpected(FsCode::Escape);
    auto p = share_resolve(root, parent);
    if (!p) return p;
    const std::string name = fs_name_from_wire(leaf);
    if (fs_name_is_bad(name)) return std::unexpected(FsCode::Escape);
    p->local /= name;
    if (!p->rel.empty()) p->rel += '/';
    p->rel += name;
    return p;
}

ListPage fs_list_page(const FolderListing& entries, std::uint32_t cursor) {
    ListPage out;
    if (cursor >= entries.size()) return out;
    out.page.reserve(std::min<std::size_t>(1000, entries.size() - cursor));
    std::size_t running = 0;
    std::size_t i = cursor;
    for (; i < entries.size(); ++i) {
        if (out.page.size() >= 1000 || running > 49'151) break;
        running += entries.name(i).size() + 21;
        out.page.push_back(entries.entry(i));
    }
    out.next = i >= entries.size() ? 0 : static_cast<std::uint32_t>(i);
    return out;
}

}  // namespace velorn::core::link::chan::fs
