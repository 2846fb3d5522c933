#include "core/src/link/caps_registry/reasons.hpp"

#include <algorithm>
#include <vector>

#include "core/src/base/utf8.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/url.hpp"

namespace velorn::core::link::caps_registry {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> components(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        auto colon = s.find(':');
        out.push_back(trim(s.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    return out;
}

Cap unsupported(Reason reason, std::optional<Fix> fix = std::nullopt) {
    return CapUnsupported{std::move(reason), std::move(fix)};
}

bool page_ok(std::string_view page) {
    return !page.empty() && std::all_of(page.begin(), page.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

int wayland_desktop_class(const std::optional<std::string>& desktop) {
    const std::string name = ascii_lower(desktop.value_or(""));
    const auto parts = components(name);
    auto has = [&](std::string_view want) { return std::find(parts.begin(), parts.end(), want) != parts.end(); };
    for (auto n : {"gnome", "ubuntu", "unity", "pantheon", "budgie"})
        if (has(n)) return 0;
    if (has("kde")) return 1;
    if (has("hyprland")) return 2;
    for (auto n : {"sway", "wlroots", "river"})
        if (has(n)) return 3;
    for (auto n : {"labwc", "wayfire", "niri", "dwl"})
        if (name.find(n) != std::string::npos) return 3;
    if (name.find("cosmic") != std::string::npos) return 4;
    return 5;
}

std::optional<std::string> wayland_portal_package(const std::optional<std::string>& desktop) {
    if (ascii_lower(desktop.value_or("")).find("niri") != std::string::npos) return "xdg-desktop-portal-gnome";
    switch (wayland_desktop_class(desktop)) {
        case 0: return "xdg-desktop-portal-gnome";
        case 1: return "xdg-desktop-portal-kde";
        case 2: return "xdg-desktop-portal-hyprland";
        case 3: return "xdg-desktop-portal-wlr";
        case 4: return "xdg-desktop-portal-cosmic";
        default: return std::nullopt;
    }
}

Reason reason_with_desktop(std::string code, const std::optional<std::string>& desktop) {
    Reason r{std::move(code), {}};
    if (desktop && !desktop->empty()) r.params["desktop"] = cut_chars(*desktop, 32);
    return r;
}

Cap caps_wayland_input_capture_reason(const std::optional<std::string>& desktop) {
    switch (wayland_desktop_class(desktop)) {
        case 0: return unsupported({"gnome_input_capture_needs_45", {}}, Fix{Fix::Kind::UpdateOs, "GNOME 45"});
        case 1: return unsupported({"kde_input_capture_needs_6_1", {}}, Fix{Fix::Kind::UpdateOs, "Plasma 6.1"});
        case 2:
        case 3: return unsupported(reason_with_desktop("wlroots_no_input_capture", desktop));
        default: return unsupported(reason_with_desktop("wayland_no_input_capture", desktop));
    }
}

Cap caps_wayland_remote_desktop_reason(const std::optional<std::string>& desktop, bool portal_without_eis) {
    const int cls = wayland_desktop_class(desktop);
    if (portal_without_eis) {
        std::optional<Fix> fix;
        if (cls == 0) fix = Fix{Fix::Kind::UpdateOs, "GNOME 46"};
        if (cls == 1) fix = Fix{Fix::Kind::UpdateOs, "Plasma 6.1"};
        return unsupported(reason_with_desktop("wayland_remote_desktop_no_eis", desktop), std::move(fix));
    }
    if (cls == 0 || cls == 1) {
        if (auto package = wayland_portal_package(desktop)) {
            Reason r = reason_with_desktop("wayland_portal_backend_missing", desktop);
            r.params["package"] = *package;
            return unsupported(std::move(r), Fix{Fix::Kind::InstallPackage, *package});
        }
    }
    return unsupported(reason_with_desktop("wlroots_no_remote_desktop", desktop));
}

Cap caps_wayland_shortcuts_reason(const std::optional<std::string>& desktop) {
    const int cls = wayland_desktop_class(desktop);
    if (cls == 0) return unsupported({"gnome_global_shortcuts_needs_48", {}}, Fix{Fix::Kind::UpdateOs, "GNOME 48"});
    if (cls == 1 || cls == 2) {
        if (auto package = wayland_portal_package(desktop)) {
            Reason r = reason_with_desktop("wayland_portal_backend_missing", desktop);
            r.params["package"] = *package;
            return unsupported(std::move(r), Fix{Fix::Kind::InstallPackage, *package});
        }
    }
    return unsupported(reason_with_desktop("wayland_no_global_shortcuts", desktop));
}

std::optional<Cap> caps_android_no_link(std::string_view platform) {
    if (!ascii_lower(platform).starts_with("android")) return std::nullopt;
    return unsupported({"android_no_link", {}});
}

bool cap_state_counts_as_failure(const Cap& cap) {
    if (std::holds_alternative<CapNeedsPermission>(cap) || std::holds_alternative<CapDisabled>(cap)) return true;
    const auto* u = std::get_if<CapUnsupported>(&cap);
    if (!u) return false;
    const std::string& code = u->reason.code;
    // Answers to one peer's request (what it asked for, what is busy), not states of this device.
    for (auto c : {"peer_offline", "probe_failed", "transport_too_weak", "server_unreachable", "audio_peer_viewing",
                   "mic_already_shared", "audio_listener_busy", "audio_already_shared", "no_common_codec",
                   "too_many_monitors"})
        if (code == c) return false;
    for (auto w : {"failed", "timeout", "error", "ended", "lost", "crash"})
        if (code.find(w) != std::string::npos) return false;
    return true;
}

bool caps_reason_is_capability_failure(const Cap& cap) {
    if (std::holds_alternative<CapDisabled>(cap)) return false;
    if (!cap_state_counts_as_failure(cap)) return false;
    if (std::holds_alternative<CapNeedsPermission>(cap)) return true;
    const auto& code = std::get<CapUnsupported>(cap).reason.code;
    for (auto c : {"usage_off", "not_allowed", "not_granted", "key_changed", "bulk_failed", "peer_offline",
                   "peer_too_old", "key_mismatch", "bulk_timeout", "consent_denied", "consent_timeout",
                   "transport_too_weak", "server_unreachable", "audio_peer_viewing", "mic_already_shared",
                   "audio_listener_busy", "audio_already_shared"})
        if (code == c) return false;
    return true;
}

std::optional<std::string> caps_settings_target_allowed(std::string_view target) {
    const auto colon = target.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto scheme = target.substr(0, colon);
    const auto page = target.substr(colon + 1);
    if (!page_ok(page)) return std::nullopt;
    if (scheme == "win") return "ms-settings:" + std::string(page);
    if (scheme == "mac") return "x-apple.systempreferences:com.apple.preference.security?" + std::string(page);
    if (scheme == "linux") return "https://" + net::service_domain() + "/help/link/linux-" + std::string(page);
    return std::nullopt;
}

bool caps_docs_url_allowed(std::string_view url) {
    auto parsed = net::parse_url(url);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return false;
    const std::string host = ascii_lower(parsed->host);
    const std::string domain = ascii_lower(net::service_domain());
    if (!domain.empty() && (host == domain || host.ends_with("." + domain))) return true;
    return std::find(std::begin(k_docs_vendor_hosts), std::end(k_docs_vendor_hosts), host) !=
           std::end(k_docs_vendor_hosts);
}

}  // namespace velorn::core::link::caps_registry
