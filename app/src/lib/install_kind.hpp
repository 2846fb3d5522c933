#pragma once
// How this copy was installed: "deb", "rpm", "appimage", ... or "standard". Computed once.

#include <string>
#include <string_view>

namespace velorn::app::lib {

// From the packaging step's marker (the build's VELORN_BUNDLE_TYPE, or APPIMAGE in the environment of
// an AppImage), trimmed and matched against the known kinds; anything else is "standard".
const std::string& install_kind();
std::string_view match_install_kind(std::string_view candidate);
// Whether the self-update plug-in takes part for this kind.
bool install_kind_updates(std::string_view kind);

}  // namespace velorn::app::lib
