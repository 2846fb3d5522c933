#pragma once
// The decisions that turn platform conditions and failures seen in use into capability states: the
// Wayland desktop classes and their reasons, the Android rule, which failures count, and the checks a
// fix's target or address passes before anything is opened.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::core::link::caps_registry {

// 0 GNOME family, 1 KDE Plasma, 2 Hyprland, 3 wlroots family, 4 COSMIC, 5 other.
int wayland_desktop_class(const std::optional<std::string>& desktop);
std::optional<std::string> wayland_portal_package(const std::optional<std::string>& desktop);
// `desktop` param holds the name's first 32 characters when a non-empty name is given.
Reason reason_with_desktop(std::string code, const std::optional<std::string>& desktop);

Cap caps_wayland_input_capture_reason(const std::optional<std::string>& desktop);
Cap caps_wayland_remote_desktop_reason(const std::optional<std::string>& desktop, bool portal_without_eis);
Cap caps_wayland_shortcuts_reason(const std::optional<std::string>& desktop);
// unsupported "android_no_link" for a platform name beginning with "android" in any case.
std::optional<Cap> caps_android_no_link(std::string_view platform);

// Whether a failure state counts at all, and whether it is a real capability failure of this device
// (only those change the published record).
bool cap_state_counts_as_failure(const Cap& cap);
bool caps_reason_is_capability_failure(const Cap& cap);

// A settings target "scheme:page" (page of ASCII letters, digits, "-" and "_") to the address it
// opens: "win:" -> "ms-settings:page", "mac:" -> the security preferences anchor, "linux:" -> the
// service's help page for it. None for anything else.
std::optional<std::string> caps_settings_target_allowed(std::string_view target);
// https only, host the service's own domain or a subdomain, or one of the two audio driver vendors'.
bool caps_docs_url_allowed(std::string_view url);

// The two vendor hosts the docs check accepts (settings of the build).
inline constexpr std::string_view k_docs_vendor_hosts[] = {"www.cable-audio.example", "www.mac-audio.example"};

}  // namespace velorn::core::link::caps_registry
