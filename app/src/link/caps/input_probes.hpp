#pragma once
// The input and clipboard features (input_control, input_controlled, clip_text) from the session's
// facts and the KVM settings: pure mappings, so each case is a record in a test.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::caps {

namespace cr = core::link::caps_registry;

struct KvmSettingsView {
    bool enabled = false;
    bool controllable = false;
    bool clipboard = false;
    std::uint32_t clip_max_kib = 0;
};

struct InputProbeFacts {
    std::string portal_input_capture = "unknown";
    std::optional<std::string> session_reason;  // "no_display", "wayland_no_portal", ...
    std::optional<std::string> desktop;
    std::optional<KvmSettingsView> settings;    // none while the KVM module is not available
    std::uint32_t remote_desktop_state = 0;
    bool wayland = false;
    bool wayland_input_capture = false;
    bool wayland_remote_desktop = false;
    bool wayland_shortcuts = false;
    bool raw_input = true;  // XInput2 raw events, which capture needs on X11
    bool injection = true;  // XTEST on X11
};

// The session's own obstacles come first, so the user sees what this machine lacks even while the
// KVM service is off.
cr::Cap kvm_probe_input_control(const InputProbeFacts& facts);
cr::Cap kvm_probe_input_controlled(const InputProbeFacts& facts);
cr::Cap kvm_probe_clip_text(const InputProbeFacts& facts);
cr::Cap kvm_probe_session_reason(const std::string& reason, bool control, const InputProbeFacts& facts);

}  // namespace velorn::app::link::caps
