#pragma once
// Carrying out the fix one of this device's capabilities offers. Only what this computer can open is
// opened: help pages on the service's site ("linux:" settings targets and allowed documentation
// addresses) through the shell's opener. Windows and macOS settings pages have no opener here and
// answer "fix_unavailable"; nothing reports success without having opened something.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::caps {

namespace cr = core::link::caps_registry;

// Opens an address with the desktop's default handler; false when the shell refused.
using OpenUrl = std::function<bool(const std::string& url)>;

// "win:privacy-microphone", "mac:Privacy_Accessibility", ...; none for any other permission name.
std::optional<std::string> privacy_settings_uri(std::string_view permission);

// Success, or "fix_failed", "fix_unavailable", "fix_manual", "fix_in_feature".
std::expected<void, std::string> caps_fix_apply(const cr::Fix& fix, const OpenUrl& open);

// The page "update_os" opens on this system.
inline constexpr std::string_view k_update_os_target = "linux:system-update";

}  // namespace velorn::app::link::caps
