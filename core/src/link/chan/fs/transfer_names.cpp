#include "core/src/link/chan/fs/transfer_names.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/part_owner.hpp"

namespace velorn::core::link::chan::fs {

namespace {

std::string_view last_component(std::string_view text, std::string_view separators = "/\\") {
    const auto cut = text.find_last_of(separators);
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Keeps the characters `keep` accepts; a byte that starts no well-formed sequence becomes U+FFFD.
template <class Keep>
std::string filter_chars(std::string_view s, Keep keep) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        char32_t c = utf8_scalar_at(s, i, len);
        if (c == k_not_scalar) c = 0xFFFD;
        if (keep(c)) append_utf8(out, c);
        i += len;
    }
    return out;
}

// The most bytes a destination's name may take: a folder entry's 255, less the longest suffix a
// receiver writes beside it (".velorn-part").
constexpr std::size_t k_dest_name_max = 255 - 12;
// An extension up to this long is kept whole when a name is cut.
constexpr std::size_t k_kept_ext_max = 32;

// The first bytes of `s`, at most `max`, ending at a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view trim_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// As safe_leaf_name, the last component taken after any of `separators`.
std::string safe_name_after(std::string_view text, std::string_view separators) {
    const std::string kept = filter_chars(last_component(text, separators), [](char32_t c) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        if (is_invisible_char(c)) return false;
        return !(c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|');
    });
    std::string_view s = trim_unicode_space(kept);
    s = trim_trailing_dots(s);
    s = trim_unicode_space(s);
    if (s.empty() || s == "." || s == "..") return "file";
    return cut_chars(std::string(s), 200);
}

}  // namespace

std::string safe_leaf_name(std::string_view text) { return safe_name_after(text, "/\\"); }

std::string safe_entry_name(std::string_view name) { return safe_name_after(name, "/"); }

std::string clean_name_chars(std::string_view name) {
    std::string kept = filter_chars(last_component(name), [](char32_t c) { return !is_invisible_char(c); });
    std::string_view s = kept;
    while (!s.empty()) {
        std::size_t len = 1;
        // Trailing blanks and dots: look at the last character.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const char32_t c = utf8_scalar_at(s, start, len);
        if (c == '.' || is_unicode_space(c)) s = s.substr(0, start);
        else break;
    }
    const auto dot = s.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(s.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    return ext;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
    auto p = path;
    p += ".part";
    return p;
}

std::pair<std::string, std::string> split_name_ext(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// "name" (n = 0) or "stem (n).ext", cut so that the whole fits `k_dest_name_max` bytes. The extension
// stays the one after the name's last dot: a long one is cut itself (to no less than 32 bytes), so no
// cut of the stem can bring up another (a ".sh" inside the name) past the risky-extension check.
std::string fit_dest_name(std::string_view name, int n) {
    const auto [stem, ext] = split_name_ext(name);
    const std::string number = n == 0 ? std::string{} : fmt::format(" ({})", n);
    const std::size_t room = k_dest_name_max - number.size();
    std::string_view kept_ext = ext;
    if (kept_ext.size() > k_kept_ext_max)
        kept_ext = cut_bytes(ext, std::max(k_kept_ext_max, room > stem.size() ? room - stem.size() : 0));
    return fmt::format("{}{}{}", cut_bytes(stem, room - kept_ext.size()), number, kept_ext);
}

std::optional<std::filesystem::path> unique_dest_path(const std::filesystem::path& dir, std::string_view name,
                                                      std::string_view beside) {
    const auto present = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
    };
    // A temporary file that a crashed download of this application left (marked as its) frees its name.
    const auto exists = [&](const std::filesystem::path& p) {
        auto temp = p;
        temp += std::string(beside);
        return present(p) || (present(temp) && !core::fs::remove_orphaned_part(temp));
    };
    for (int n = 0; n <= 999; ++n) {
        const auto candidate = dir / fit_dest_name(name, n);
        if (!exists(candidate)) return candidate;
    }
    return std::nullopt;
}

bool is_risky_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 150> k_risky = {
        "exe", "com", "scr", "pif", "cpl", "msi", "msp", "mst", "msu", "msix", "msixbundle", "appx",
        "appxbundle", "appinstaller", "application", "appref-ms", "gadget", "xbap", "bat", "cmd", "ps1",
        "ps1xml", "ps2", "ps2xml", "psc1", "psc2", "psd1", "psm1", "pssc", "msh", "msh1", "msh2", "mshxml",
        "msh1xml", "msh2xml", "vb", "vbs", "vbe", "js", "jse", "wsf", "wsc", "wsh", "ws", "sct", "hta",
        "chm", "hlp", "inf", "reg", "msc", "jar", "jnlp", "dll", "ocx", "sys", "drv", "diagcab", "diagcfg",
        "diagpkg", "cab", "mof", "job", "ins", "isp", "its", "rdp", "lnk", "url", "website", "scf", "shb",
        "shs", "library-ms", "searchconnector-ms", "search-ms", "settingcontent-ms", "theme", "themepack",
        "deskthemepack", "desklink", "mapimail", "glk", "mcf", "iso", "img", "vhd", "vhdx", "docm", "dotm",
        "xlsm", "xltm", "xlsb", "xlam", "xla", "xll", "pptm", "potm", "ppam", "ppsm", "sldm", "mde", "mda",
        "accde", "one", "app", "pkg", "mpkg", "dmg", "command", "tool", "workflow", "action", "scpt",
        "scptd", "applescript", "terminal", "fileloc", "inetloc", "webloc", "prefpane", "kext", "osax",
        "plugin", "mobileconfig", "desktop", "sh", "bash", "zsh", "ksh", "csh", "fish", "run", "bin",
        "appimage", "deb", "rpm", "snap", "flatpak", "flatpakref", "flatpakrepo", "ko", "py", "pyw", "pyz",
        "pl", "rb", "php", "lua", "tcl"};
    return std::ranges::find(k_risky, ext) != k_risky.end();
}

}  // namespace velorn::core::link::chan::fs
