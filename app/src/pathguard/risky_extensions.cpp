#include "app/src/pathguard/risky_extensions.hpp"

#include <algorithm>
#include <array>

namespace velorn::app::pathguard {
namespace {

constexpr std::array<std::string_view, 150> k_risky{"exe",
                                                    "com",
                                                    "scr",
                                                    "pif",
                                                    "cpl",
                                                    "msi",
                                                    "msp",
                                                    "mst",
                                                    "msu",
                                                    "msix",
                                                    "msixbundle",
                                                    "appx",
                                                    "appxbundle",
                                                    "appinstaller",
                                                    "application",
                                                    "appref-ms",
                                                    "gadget",
                                                    "xbap",
                                                    "bat",
                                                    "cmd",
                                                    "ps1",
                                                    "ps1xml",
                                                    "ps2",
                                                    "ps2xml",
                                                    "psc1",
                                                    "psc2",
                                                    "psd1",
                                                    "psm1",
                                                    "pssc",
                                                    "msh",
                                                    "msh1",
                                                    "msh2",
                                                    "mshxml",
                                                    "msh1xml",
                                                    "msh2xml",
                                                    "vb",
                                                    "vbs",
                                                    "vbe",
                                                    "js",
                                                    "jse",
                                                    "wsf",
                                                    "wsc",
                                                    "wsh",
                                                    "ws",
                                                    "sct",
                                                    "hta",
                                                    "chm",
                                                    "hlp",
                                                    "inf",
                                                    "reg",
                                                    "msc",
                                                    "jar",
                                                    "jnlp",
                                                    "dll",
                                                    "ocx",
                                                    "sys",
                                                    "drv",
                                                    "diagcab",
                                                    "diagcfg",
                                                    "diagpkg",
                                                    "cab",
                                                    "mof",
                                                    "job",
                                                    "ins",
                                                    "isp",
                                                    "its",
                                                    "rdp",
                                                    "lnk",
                                                    "url",
                                                    "website",
                                                    "scf",
                                                    "shb",
                                                    "shs",
                                                    "library-ms",
                                                    "searchconnector-ms",
                                                    "search-ms",
                                                    "settingcontent-ms",
                                                    "theme",
                                                    "themepack",
                                                    "deskthemepack",
                                                    "desklink",
                                                    "mapimail",
                                                    "glk",
                                                    "mcf",
                                                    "iso",
                                                    "img",
                                                    "vhd",
                                                    "vhdx",
                                                    "docm",
                                                    "dotm",
                                                    "xlsm",
                                                    "xltm",
                                                    "xlsb",
                                                    "xlam",
                                                    "xla",
                                                    "xll",
                                                    "pptm",
                                                    "potm",
                                                    "ppam",
                                                    "ppsm",
                                                    "sldm",
                                                    "mde",
                                                    "mda",
                                                    "accde",
                                                    "one",
                                                    "app",
                                                    "pkg",
                                                    "mpkg",
                                                    "dmg",
                                                    "command",
                                                    "tool",
                                                    "workflow",
                                                    "action",
                                                    "scpt",
                                                    "scptd",
                                                    "applescript",
                                                    "terminal",
                                                    "fileloc",
                                                    "inetloc",
                                                    "webloc",
                                                    "prefpane",
                                                    "kext",
                                                    "osax",
                                                    "plugin",
                                                    "mobileconfig",
                                                    "desktop",
                                                    "sh",
                                                    "bash",
                                                    "zsh",
                                                    "ksh",
                                                    "csh",
                                                    "fish",
                                                    "run",
                                                    "bin",
                                                    "appimage",
                                                    "deb",
                                                    "rpm",
                                                    "snap",
                                                    "flatpak",
                                                    "flatpakref",
                                                    "flatpakrepo",
                                                    "ko",
                                                    "py",
                                                    "pyw",
                                                    "pyz",
                                                    "pl",
                                                    "rb",
                                                    "php",
                                                    "lua",
                                                    "tcl"};

// Length of the invisible or bidirectional control character at `s[i]` (UTF-8), or 0.
std::size_t invisible_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (b(0) == 0xC2 && b(1) == 0xAD) return 2;                                  // soft hyphen
    if (b(0) == 0xD8 && b(1) == 0x9C) return 2;                                  // Arabic letter mark
    if (b(0) == 0xE2 && b(1) == 0x80 && b(2) >= 0x8B && b(2) <= 0x8F) return 3;  // zero widths, LRM, RLM
    if (b(0) == 0xE2 && b(1) == 0x80 && b(2) >= 0xAA && b(2) <= 0xAE) return 3;  // embeddings, overrides
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xA0 && b(2) <= 0xA9) return 3;  // joiners, isolates
    if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;                  // zero-width no-break space
    return 0;
}

}  // namespace

std::string clean_extension(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string clean;
    for (std::size_t i = 0; i < name.size();) {
        if (std::size_t n = invisible_at(name, i)) {
            i += n;
            continue;
        }
        clean += name[i++];
    }
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
    const auto dot = clean.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = clean.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool is_risky_extension(std::string_view extension) {
    if (extension.empty()) return false;
    return std::find(k_risky.begin(), k_risky.end(), extension) != k_risky.end();
}

}  // namespace velorn::app::pathguard
