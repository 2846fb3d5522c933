#pragma once
// How this copy was installed: "deb", "rpm", "appimage", ... or "standard". Computed once.

#include <string>
#include <string_view>

namespace velorn::app::lib {

// From the packaging step's marker (the build's VELORN_BUNDLE_TYPE, or the AppImage this process runs
// from, appimage_path()), trimmed and matched against the known kinds; anything else is "standard".
const std::string& install_kind();

// The AppImage file this process runs from: $APPIMAGE, only when this executable lies inside the
// image's mount $APPDIR. A process that merely inherited both from another AppImage's program gets
// none, so an update never replaces another program's image. Computed once.
const std::string& appimage_path();
// The rule of appimage_path() for given values (each absolute, else none).
std::string appimage_path_of(std::string_view appimage, std::string_view appdir, std::string_view exe);
std::string_view match_install_kind(std::string_view candidate);
// Whether the self-update plug-in takes part for this kind.
bool install_kind_updates(std::string_view kind);

}  // namespace velorn::app::lib
