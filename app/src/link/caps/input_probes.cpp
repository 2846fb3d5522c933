#include "app/src/link/caps/input_probes.hpp"

#include "core/src/link/caps_registry/reasons.hpp"

namespace velorn::app::link::caps {
namespace {

cr::Cap unsupported(std::string code, std::optional<cr::Fix> fix = std::nullopt) {
    return cr::CapUnsupported{cr::Reason{std::move(code), {}}, std::move(fix)};
}
cr::Cap disabled_by_user() { return cr::CapDisabled{cr::CapDisabled::By::User}; }
cr::Cap kvm_off() { return unsupported("kvm_off"); }

}  // namespace

cr::Cap kvm_probe_session_reason(const std::string& reason, bool control, const InputProbeFacts& f) {
    if (reason == "android") return unsupported("android_no_injection");
    if (reason == "no_display") return unsupported("no_display");
    if (reason == "wayland_no_portal") {
        if (control) return cr::caps_wayland_input_capture_reason(f.desktop);
        if (f.wayland_remote_desktop) return cr::caps_wayland_shortcuts_reason(f.desktop);
        return cr::caps_wayland_remote_desktop_reason(f.desktop, f.remote_desktop_state != 0);
    }
    if (reason == "wayland_portal_env") return unsupported("wayland_portal_env", cr::Fix{cr::Fix::Kind::RestartPortal, {}});
    return unsupported(reason);
}

cr::Cap kvm_probe_input_control(const InputProbeFacts& f) {
    if (f.session_reason) return kvm_probe_session_reason(*f.session_reason, true, f);
    if (f.wayland) {
        if (!f.wayland_input_capture) return cr::caps_wayland_input_capture_reason(f.desktop);
        if (f.portal_input_capture == "denied")
            return cr::CapNeedsPermission{cr::Reason{"wayland_input_capture_denied", {}},
                                          cr::Fix{cr::Fix::Kind::RequestPermission, "portalInputCapture"}};
    } else if (!f.raw_input) {
        return unsupported("x11_no_xinput2");
    }
    if (!f.settings) return kvm_off();
    if (!f.settings->enabled) return disabled_by_user();
    return cr::CapSupported{{{"systemKeys", f.wayland ? "false" : "true"}, {"via", "link,relay"}}};
}

cr::Cap kvm_probe_input_controlled(const InputProbeFacts& f) {
    if (f.session_reason) return kvm_probe_session_reason(*f.session_reason, false, f);
    if (f.wayland) {
        if (!f.wayland_remote_desktop)
            return cr::caps_wayland_remote_desktop_reason(f.desktop, f.remote_desktop_state != 0);
        if (!f.wayland_shortcuts) return cr::caps_wayland_shortcuts_reason(f.desktop);
    } else if (!f.injection) {
        return unsupported("x11_no_xtest");
    }
    if (!f.settings) return kvm_off();
    if (!f.settings->controllable) return disabled_by_user();
    return cr::CapSupported{{{"via", "link,relay"}}};
}

cr::Cap kvm_probe_clip_text(const InputProbeFacts& f) {
    if (!f.settings) return kvm_off();
    if (f.settings->clipboard && (f.settings->enabled || f.settings->controllable))
        return cr::CapSupported{{{"maxKiB", std::to_string(f.settings->clip_max_kib)}}};
    return disabled_by_user();
}

}  // namespace velorn::app::link::caps
