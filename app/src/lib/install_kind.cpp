#include "app/src/lib/install_kind.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#ifndef VELORN_BUNDLE_TYPE
#define VELORN_BUNDLE_TYPE ""
#endif

namespace velorn::app::lib {

std::string_view match_install_kind(std::string_view candidate) {
    while (!candidate.empty() && std::isspace(static_cast<unsigned char>(candidate.front())))
        candidate.remove_prefix(1);
    while (!candidate.empty() && std::isspace(static_cast<unsigned char>(candidate.back())))
        candidate.remove_suffix(1);
    static constexpr std::array<std::string_view, 9> k_kinds{"store", "arch", "appimage", "deb",    "rpm",
                                                             "nsis",  "msi",  "app",      "android"};
    for (auto k : k_kinds) {
        if (candidate == k) return k;
    }
    return "standard";
}

std::string appimage_path_of(std::string_view appimage, std::string_view appdir, std::string_view exe) {
    const std::filesystem::path image(appimage), dir(appdir), self(exe);
    if (!image.is_absolute() || !dir.is_absolute() || !self.is_absolute()) return {};
    const auto inside = self.lexically_normal().lexically_relative(dir.lexically_normal());
    if (inside.empty() || inside == "." || *inside.begin() == "..") return {};
    return image.lexically_normal().string();
}

const std::string& appimage_path() {
    static const std::string k_path = [] {
        const char* image = std::getenv("APPIMAGE");
        const char* dir = std::getenv("APPDIR");
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!image || !dir || ec) return std::string();
        return appimage_path_of(image, dir, exe.string());
    }();
    return k_path;
}

const std::string& install_kind() {
    static const std::string k_kind = [] {
        // A sandboxed store copy (Flatpak or Snap) is updated by its store whatever was stamped.
        std::error_code ec;
        if (std::getenv("FLATPAK_ID") || std::filesystem::exists("/.flatpak-info", ec) || std::getenv("SNAP"))
            return std::string("store");
        std::string_view marker = VELORN_BUNDLE_TYPE;
        if (marker.empty() && !appimage_path().empty()) marker = "appimage";
        return std::string(match_install_kind(marker));
    }();
    return k_kind;
}

bool install_kind_updates(std::string_view kind) {
    return kind != "arch" && kind != "android" && kind != "store";
}

}  // namespace velorn::app::lib
